/*
 * Finds a content type by comparing the first bytes of the data with tables of signatures in a
 * fixed order, where the first match wins. DetectContentType cuts the input to kSniffLen, then
 * tries HTML, XML, documents, BOMs, images, media, MP4, WebM, Embedded OpenType and the remaining
 * prefixes. HTML and XML may stand after white space; the other signatures must start at byte 0.
 * Data that matches nothing is judged text or binary by its control bytes. The tables are
 * constants and no state is kept between calls; the returned views point at string literals, so
 * they outlive the input.
 */
#include "backend/platform/fileserver/sniff.h"

#include <array>
#include <cstdint>

namespace scribbet::fileserver {

namespace {

using Bytes = std::string_view;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// White space and tag-terminating bytes as the standard defines them.
bool IsWS(unsigned char b) {
  // Vertical tab (0x0B) is not white space here, unlike in isspace; IsBinaryDataByte counts it as
  // binary.
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// The cast keeps bytes from 0x80 up positive where char is signed. The index is not checked, so
// callers compare sizes first.
unsigned char At(Bytes d, size_t i) { return static_cast<unsigned char>(d[i]); }

// An HTML tag (or comment opener) after leading white space, letters
// compared case-insensitively, followed by a tag-terminating byte.
bool MatchHTML(Bytes data, Bytes tag) {
  // One byte more than the tag must be there for the terminator: "<html" has 5 bytes but needs 6.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = At(tag, i);
    unsigned char got = At(data, i);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only the data is folded, so tags in the
    // table must be upper case. The space in "<!DOCTYPE HTML" is compared unfolded, since folding
    // would make it 0.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return IsTT(At(data, tag.size()));
}

// A mask byte of 0xFF demands an equal byte, 0x00 lets any byte pass. The mask must be as long as
// the pattern, and the pattern must hold 0 wherever the mask does, or nothing could match.
bool MatchMasked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((At(data, i) & At(mask, i)) != At(pattern, i)) return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(Bytes data) {
  if (data.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 gives 24.
  uint32_t boxSize = (uint32_t{At(data, 0)} << 24) |
                     (uint32_t{At(data, 1)} << 16) |
                     (uint32_t{At(data, 2)} << 8) | uint32_t{At(data, 3)};
  // The whole box must lie within the bytes given, which also keeps the substr calls in the loop
  // in range. A size of 0 passes this test, but then the loop has no steps and the answer is
  // false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // In a 24-byte box the brands looked at are those at 8, 16 and 20.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryDataByte(unsigned char b) {
  // Tab, LF, FF, CR and ESC are left out, as are bytes from 0x7F up, so UTF-8 text does not count
  // as binary.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) ||
         (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

constexpr std::array kHTMLTags{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Entries need the sv suffix: its length counts embedded NULs, whereas a view made from a bare
// char pointer ends at the first one.
struct Prefix {
  std::string_view bytes;
  std::string_view type;
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Signatures that follow XML in the standard's order, up to the BOMs.
constexpr std::array kDocuments{
    Prefix{"%PDF-"sv, "application/pdf"sv},
    Prefix{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The bytes masked with 0 may hold anything but must be present, so a lone FE FF matches no entry.
constexpr std::array kBOMs{
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
           "text/plain; charset=utf-16be"sv},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
           "text/plain; charset=utf-16le"sv},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv,
           "text/plain; charset=utf-8"sv},
};

constexpr std::array kImages{
    Masked{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    Masked{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    Masked{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    Masked{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Masked{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"sv},
    Masked{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/png"sv},
    Masked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
};

// Audio and video up to (not including) MP4, in the standard's order.
constexpr std::array kMedia{
    Masked{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"sv},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv},
};

// After MP4: WebM, fonts, archives and WebAssembly.
constexpr std::array kRest{
    Prefix{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Prefix{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Prefix{"OTTO"sv, "font/otf"sv},
    Prefix{"ttcf"sv, "font/collection"sv},
    Prefix{"wOFF"sv, "font/woff"sv},
    Prefix{"wOF2"sv, "font/woff2"sv},
    Prefix{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Prefix{"PK\x03\x04"sv, "application/zip"sv},
    // RAR Labs' own signatures (1.5 to 4.0, and 5 on).
    Prefix{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Prefix{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Prefix{"\x00"
           "asm"sv,
           "application/wasm"sv},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view kEOTPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEOTMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(At(data, firstNonWS))) ++firstNonWS;
  // For data that is all white space the offset equals the size, which substr accepts, giving an
  // empty view.
  Bytes trimmed = data.substr(firstNonWS);

  for (Bytes tag : kHTMLTags) {
    if (MatchHTML(trimmed, tag)) return kHTML;
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Prefix& p : kDocuments) {
    if (data.starts_with(p.bytes)) return p.type;
  }
  for (const Masked& m : kBOMs) {
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  }
  for (const Masked& m : kImages) {
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  }
  for (const Masked& m : kMedia) {
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  }
  if (MatchMP4(data)) return "video/mp4";
  // WebM must stay the first entry of kRest: it is tried before Embedded OpenType, the others
  // after it.
  if (data.starts_with(kRest[0].bytes)) return kRest[0].type;
  if (MatchMasked(data, kEOTPattern, kEOTMask))
    return "application/vnd.ms-fontobject";
  for (size_t i = 1; i < kRest.size(); ++i) {
    if (data.starts_with(kRest[i].bytes)) return kRest[i].type;
  }
  // The skipped white space holds no binary byte, so scanning the trimmed view is enough. Empty
  // input runs no step and is text.
  for (unsigned char b : trimmed) {
    if (IsBinaryDataByte(b)) return "application/octet-stream";
  }
  return kText;
}

}  // namespace scribbet::fileserver
