/*
 * Checks the extension split, the order of lookup and the mime.types parser. The parser test fills
 * its own local maps and does not depend on the machine. Lookups that go past the fixed table read
 * the host's real files, so tests that need a particular entry there skip when it can't be
 * expected, or compare one lookup with another.
 */
#include "backend/platform/fileserver/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace scribbet::fileserver {
namespace {

// Covers where the scan stops: the last dot counts, a dot in a directory name does not, and a
// final dot gives "." rather than empty text.
TEST(Ext, IsTheLastElementsSuffix) {
  EXPECT_EQ(Ext("app.min.js"), ".js");
  EXPECT_EQ(Ext("assets/app.JS"), ".JS");
  EXPECT_EQ(Ext(".env"), ".env");
  EXPECT_EQ(Ext("README"), "");
  EXPECT_EQ(Ext("v1.2/README"), "");
  EXPECT_EQ(Ext("name."), ".");
}

TEST(TypeByExtension, TableRowsExactThenLowerCase) {
  const std::pair<const char*, const char*> rows[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      // The host database says application/xml; the table wins.
      {".xml", "text/xml; charset=utf-8"},
      {".JS", "text/javascript; charset=utf-8"},
      {".Html", "text/html; charset=utf-8"},
  };
  for (const auto& [ext, type] : rows)
    EXPECT_EQ(TypeByExtension(ext), type) << ext;
  EXPECT_EQ(TypeByExtension(""), "");
  // Misses the table and both host maps, so it runs through the whole lookup, load included.
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
}

TEST(TypeByExtension, HostDatabase) {
  if (::access("/etc/mime.types", R_OK) != 0)
    GTEST_SKIP() << "no /etc/mime.types here";
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".TXT"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(TypeByExtension(".woff2"), "font/woff2");
}

TEST(TypeByExtension, LoadsOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // The vector has its full size before a thread starts, so its elements stay in place and each
  // thread writes only its own. Odd indexes ask for ".txt", which is not in the fixed table and so
  // reaches the shared database.
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&got, i] { got[i] = TypeByExtension(i % 2 ? ".txt" : ".css"); });
  }
  // Joining comes before the reads below, which would otherwise race with the writes.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], TypeByExtension(i % 2 ? ".txt" : ".css"));
}

TEST(ParseMimeTypes, Lines) {
  MimeMap exact, lower;
  ParseMimeTypes(
      "# a comment line\n"
      "text/plain\t\ttxt text\n"
      "Text/X-Thing  THING # trailing comment ignored\n"
      "application/octet-stream bin # exe\n"
      "application/json-seq\n"
      "not-a-type foo\n"
      "\n"
      "   \n"
      "image/a png\n"
      "image/b png\n"
      "image/x{y} braces\n"
      "image/x.y+z_1 sym",
      exact, lower);
  EXPECT_EQ(exact.at(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(exact.at(".text"), "text/plain; charset=utf-8");
  EXPECT_EQ(exact.at(".THING"), "text/x-thing; charset=utf-8");
  EXPECT_EQ(lower.at(".thing"), "text/x-thing; charset=utf-8");
  // exact keeps the case found in the file, so only lower has ".thing".
  EXPECT_FALSE(exact.contains(".thing"));
  EXPECT_FALSE(exact.contains(".#"));
  EXPECT_FALSE(exact.contains(".exe"));
  EXPECT_EQ(exact.at(".bin"), "application/octet-stream");
  EXPECT_FALSE(exact.contains(".foo"));
  EXPECT_EQ(exact.at(".png"), "image/b");  // a later line wins
  // A Content-Type is two HTTP tokens: braces are not in one.
  EXPECT_FALSE(exact.contains(".braces"));
  EXPECT_EQ(exact.at(".sym"), "image/x.y+z_1");
  // The six are .txt, .text, .THING, .bin, .png and .sym. The repeated .png counts once, and the
  // type without extensions adds none. That .sym is there also shows that a last line without a
  // newline is read.
  EXPECT_EQ(exact.size(), 6u);
}

// Without the skip, two empty results would compare equal and prove nothing.
TEST(TypeByExtension, LowersBeyondASCII) {
  // U+212A KELVIN SIGN lowers to "k"; ".\u212Amz" is ".kmz" to the database.
  if (TypeByExtension(".kmz").empty())
    GTEST_SKIP() << "no .kmz in the host database";
  EXPECT_EQ(TypeByExtension(".\xE2\x84\xAAmz"), TypeByExtension(".kmz"));
}

}  // namespace
}  // namespace scribbet::fileserver
