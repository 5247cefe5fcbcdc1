/*
 * Checks DetectContentType through its public interface only. One table-driven test runs a sample
 * for the signatures and for near misses, such as a tag without a terminator; the other moves
 * bytes across the kSniffLen limit to show where looking stops. The cases share no state, so their
 * order does not matter.
 */
#include "backend/platform/fileserver/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::fileserver {
namespace {

using namespace std::string_literals;

// The data is a std::string because many samples hold NUL bytes; those are written with the s
// suffix, which keeps the full length.
struct SniffCase {
  const char* what;
  std::string data;
  std::string_view want;
};

TEST(DetectContentType, Signatures) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\x01def" would be read as one escape. In the "mp4" row the box is 0x18 = 24 bytes,
  // and the brand "mp41" at offset 16 matches. In the next row the box is only 16 bytes, so the
  // same brand lies outside it; the NUL bytes then make the data binary. In the row after that
  // "mp4" stands at offset 12, which is skipped.
  const SniffCase cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "Hello, world.\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9 cr\xC3\xA8me\n", "text/plain; charset=utf-8"},
      {"text with ESC is not binary", "\x1B[1mbold\n",
       "text/plain; charset=utf-8"},
      {"binary byte",
       "abc\x01"
       "def",
       "application/octet-stream"},
      {"NUL byte", "abc\0def"s, "application/octet-stream"},
      {"vertical tab is binary",
       "a\x0B"
       "b",
       "application/octet-stream"},

      {"doctype, mixed case", "<!DoCtYpE hTmL><p>", "text/html; charset=utf-8"},
      {"html after white space", " \t\r\n\f<html>", "text/html; charset=utf-8"},
      {"tag ended by space", "<BODY class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"<p> tag", "<p>hi</p>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<pre>code</pre>",
       "text/plain; charset=utf-8"},
      {"tag needs a following byte", "<html", "text/plain; charset=utf-8"},
      {"vertical tab is no white space", "\x0B<html>",
       "application/octet-stream"},

      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n  <?xml version=\"1.0\"?>",
       "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>",
       "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"pdf not after white space", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"bom needs four bytes", "\xFE\xFF", "text/plain; charset=utf-8"},

      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},

      {"au", ".snd\0\0\0\x18"s, "audio/basic"},
      {"aiff",
       "FORM\0\0\0\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\0\0\0"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0"
       "mp41isom"s,
       "video/mp4"},
      {"mp4 brand past the box",
       "\0\0\0\x10"
       "ftypisom\0\0\x02\0"
       "mp41"s,
       "application/octet-stream"},
      {"mp4 major brand version ignored",
       "\0\0\0\x10"
       "ftypisommp4\0"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},

      {"embedded opentype", std::string(34, '\x01') + "LP\0"s,
       "application/vnd.ms-fontobject"},
      {"truetype", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"opentype", "OTTO\0\x0A"s, "font/otf"},
      {"font collection", "ttcf\0\x01"s, "font/collection"},
      {"woff", "wOFF\0\x01"s, "font/woff"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  };
  // EXPECT_EQ does not end the test, so one failing row does not hide those after it; the printed
  // name tells which row it was.
  for (const SniffCase& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.what;
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  // The binary byte is at index 512, the first one past the limit, so it is not seen.
  EXPECT_EQ(DetectContentType(text + '\x01'), "text/plain; charset=utf-8");
  // Index 511 is the last one looked at, so the same byte now decides the result.
  text[kSniffLen - 1] = '\x01';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
  // A signature cut off at the limit does not count.
  std::string late(kSniffLen - 3, ' ');
  // With 509 spaces in front, only "<ht" remains within the 512 bytes. That matches no tag and
  // holds no binary byte, so the result is plain text.
  EXPECT_EQ(DetectContentType(late + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace scribbet::fileserver
