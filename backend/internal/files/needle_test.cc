#include "backend/internal/files/needle.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/internal/files/find.h"
#include "backend/internal/files/fold.h"

namespace scribbet::files {
namespace {

using namespace std::string_literals;

// Every hit of the folded needle in the folded text, apart, as whole
// characters of the text as written.
std::vector<size_t> FoldedHits(const std::string& text,
                               const std::string& needle) {
  std::string buf;
  std::vector<Shift> shifts;
  std::string_view folded(buf.data(), FoldInto(text, buf, &shifts));
  std::vector<size_t> out;
  for (size_t at = 0;
       (at = FindBytes(folded, needle, at)) != std::string_view::npos;
       at += needle.size())
    out.push_back(OriginalOffset(shifts, at, false));
  return out;
}

std::vector<size_t> UnfoldedHits(const Needle& n, const std::string& text) {
  std::vector<size_t> out;
  for (size_t at = 0; (at = n.FindUnfolded(text, at)) != std::string_view::npos;
       at += n.Folded().size())
    out.push_back(at);
  return out;
}

// Which texts may be searched as written: only those where no character
// can fold into the needle's bytes unless it is one of them.
TEST(NeedleTest, WhenTextNeedNotBeFolded) {
  struct Case {
    const char* query;
    std::string text;
    bool unfolded;
  };
  const Case cases[] = {
      {"quokka", "A QUOKKA, a Quokka", true},
      {"quokka", "café Straße déjà 🙂 — “quokka”", true},
      {"quokka", "\u212auokka (a Kelvin sign)", false},
      {"strasse", "STRASSE", true},
      {"strasse", "Straße", false},        // ß folds to "ss"
      {"strasse", "\u017ftrasse", false},  // long s folds to "s"
      {"straße", "STRASSE", true},         // the query folds to ASCII too
      {"file", "\ufb01le", false},         // the ligature folds to "fi"
      {"i", "\u0130", false},              // İ folds to "i" and a dot above
      {"i", "\u0131", true},               // dotless ı folds to itself
      {"été", "ete", false},               // a needle beyond ASCII is folded
      {"x", "\xff\xfe invalid bytes", true},
      {"a", "\U0001e900", true},  // Adlam capital: folds, but not to ASCII
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    Needle n(c.query);
    EXPECT_EQ(n.Unfolded(c.text), c.unfolded) << c.query << " in " << c.text;
  }
}

// A query beyond ASCII is ruled out without folding only where its ASCII
// part is missing and no character of the text folds into that part.
TEST(NeedleTest, AbsentOnlyWhereSo) {
  struct Case {
    const char* query;
    std::string text;
    bool absent;
  };
  const Case cases[] = {
      {"quökka", "nothing here", true},
      {"quökka", "a QUOKKA", false},       // holds "kka"
      {"quökka", "\u212a\u212aa", false},  // Kelvin signs fold to "k"
      {"ÜBERSICHT", "Die Überschrift", true},
      {"ÜBERSICHT", "Die Über\u017ficht", false},  // long s folds to "s"
      {"ÜBERSICHT", "Die übersicht", false},
      {"déjà", "nothing here", false},    // no ASCII part long enough
      {"quokka", "nothing here", false},  // an ASCII query needs none
  };
  for (const Case& c : cases) {
    Needle n(c.query);
    EXPECT_EQ(n.Absent(c.text), c.absent) << c.query << " in " << c.text;
  }
}

// Random texts of the characters that fold in unusual ways: wherever the
// needle says the text may be searched as written, that finds exactly the
// folded search's hits, at the same places, and wherever it says the text
// does not hold it, the folded search finds nothing.
TEST(NeedleTest, UnfoldedFindsWhatFoldingFinds) {
  const std::string pieces[] = {
      "a", "b",      "k",      "K",      "s",      "S",      "i",
      "I", "f",      "\n",     " ",      "quokka", "\u212a", "\u017f",
      "ß", "ẞ",      "\ufb01", "\ufb06", "\u0130", "\u0131", "é",
      "É", "\u1e9a", "\u0149", "🙂",   "\xff",   "\xc3"};
  const std::string queries[] = {"a", "k", "ss", "s", "fi", "st", "ka", "Ka",
                                 "ik", "i", "KS", "n", "bas", "a\nb", "quokka",
                                 "s k",
                                 // beyond ASCII, with an ASCII part
                                 "ésk", "kasé", "🙂 ik", "quokka é"};
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (size_t k = 0, len = rng() % 24; k < len; ++k)
      text += pieces[rng() % std::size(pieces)];
    for (const std::string& query : queries) {
      Needle n(query);
      if (n.Absent(text)) {
        ASSERT_EQ(FoldedHits(text, n.Folded()), std::vector<size_t>{})
            << "query " << query << " in " << text;
      }
      if (!n.Unfolded(text)) continue;
      ASSERT_EQ(UnfoldedHits(n, text), FoldedHits(text, n.Folded()))
          << "query " << query << " in " << text;
    }
  }
}

// Missing, in texts longer than the vector steps with one piece put at
// every offset: never where the folded search finds the query, and always
// where the text holds neither a start of it nor a character that folds
// into it; the line feeds it counts on the way are the text's.
TEST(NeedleTest, MissingOnlyWhereSo) {
  struct Case {
    const char* query;
    const char* piece;
    bool missing;  // with the piece anywhere in the filler
  };
  const Case cases[] = {
      {"quokka", "", true},
      {"quokka", "QuOkKa", false},
      {"quokka", "quokk ", true},       // no last byte where it would stand
      {"quokka", "qu\u212aka", false},  // the Kelvin sign folds to "k"
      {"quokka", "q\u212a\u212a", false},
      {"quokka", "é", true},  // folds to nothing of the query
      {"ss", "ß", false},
      {"ss", "\u017f", false},  // long s
      {"x", "X", false},
      {"quökka", "", true},  // beyond ASCII: by its part "kka"
      {"quökka", "kKa", false},
      {"quökka", "k\u212aa", false},
      {"déjà", "", false},  // no ASCII part long enough
  };
  const std::string filler =
      "the brown fox jumps over the lazy dog, then naps\n";
  for (const Case& c : cases) {
    const Needle n(c.query);
    for (size_t at = 0; at <= 3 * filler.size(); ++at) {
      std::string text = filler + filler + filler + filler;
      text.insert(at, c.piece);
      for (size_t len : {text.size(), at + std::strlen(c.piece), at}) {
        const std::string cut = text.substr(0, len);
        if (n.Missing(cut)) {
          ASSERT_EQ(FoldedHits(cut, n.Folded()), std::vector<size_t>{})
              << c.query << " in " << cut;
        }
        // Counting the line feeds of a start on the way changes nothing.
        for (size_t countTo : {size_t{0}, len / 3, len - len / 7, len}) {
          size_t lineFeeds = 99;
          ASSERT_EQ(n.Missing(cut, countTo, &lineFeeds), n.Missing(cut));
          ASSERT_EQ(lineFeeds, static_cast<size_t>(std::count(
                                   cut.begin(), cut.begin() + countTo, '\n')))
              << c.query << " counted to " << countTo << " of " << len;
        }
        const bool holdsPiece = len >= at + std::strlen(c.piece);
        if (holdsPiece || c.missing) {
          ASSERT_EQ(n.Missing(cut), c.missing) << c.query << " with " << c.piece
                                               << " at " << at << " of " << len;
        }
      }
    }
  }
}

// The table of ASCII bytes in folded forms is read beforehand for the BMP
// and the planes up to 3; the planes above must hold no case folding.
TEST(NeedleTest, NoFoldingAbovePlaneThree) {
  for (int32_t cp = 0x40000; cp <= 0x10ffff; ++cp) {
    ASSERT_EQ(utf8proc_get_property(cp)->casefold_seqindex, UINT16_MAX)
        << std::hex << cp;
  }
  EXPECT_FALSE(ASCIIInFoldsAfter(0xf0).Meets([] {
    ASCIISet all;
    for (int c = 0; c < 0x80; ++c) all.Add(static_cast<unsigned char>(c));
    return all;
  }()));
}

// Bytes sought among many: every position, every count of bytes.
TEST(FindHighByteTest, AgreesWithFindFirstOf) {
  std::mt19937 rng(5);
  const std::string alphabet = "ab\xc3\xa9\xe2\x80\x99\xf0\x9f";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = 0, len = rng() % 100; k < len; ++k)
      text += alphabet[rng() % alphabet.size()];
    std::string bytes;
    for (size_t k = 0, len = 1 + rng() % kMaxHighBytes; k < len; ++k)
      bytes += static_cast<char>(0x80 + rng() % 0x80);
    size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
    ASSERT_EQ(FindHighByte(text, bytes, from), text.find_first_of(bytes, from))
        << text;
  }
}

// ASCII letters in either case, every other byte as it is.
TEST(ASCIINeedleTest, AgreesWithFoldedSearch) {
  std::mt19937 rng(9);
  const std::string alphabet = "aAbB@`[{ \n";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = 0, len = rng() % 90; k < len; ++k)
      text += alphabet[rng() % alphabet.size()];
    std::string needle;
    for (size_t k = 0, len = 1 + rng() % 4; k < len; ++k)
      needle += alphabet[rng() % alphabet.size()];
    needle = Fold(needle);
    size_t from = text.empty() ? 0 : rng() % (text.size() + 2);
    ASSERT_EQ(ASCIINeedle(needle).Find(text, from),
              FindBytes(Fold(text), needle, from))
        << "text=" << text << " needle=" << needle;
  }
}

}  // namespace
}  // namespace scribbet::files
