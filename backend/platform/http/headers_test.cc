/*
 * Exercises the field list through its public calls: lookup in any case, replacement and removal,
 * long lengths, and storage cost. Each test builds its own list and checks order and spelling on a
 * vector of the fields copied out by All. That vector holds views into the list, so it has to be
 * compared before the list changes again.
 */
#include "backend/platform/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribbet::http {
namespace {

std::vector<Headers::Field> All(const Headers& h) {
  return {h.Fields().begin(), h.Fields().end()};
}

TEST(Headers, KeepsOrderAndSpellingAndComparesNamesInAnyCase) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("x-many", "1");
  h.Add("X-Many", "2");
  h.Add("Empty", "");
  EXPECT_EQ(h.Size(), 4u);
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("X-MANY"), "1");
  // An empty value still counts as present: Get returns an optional holding empty text, while a
  // missing name returns no value.
  EXPECT_EQ(h.Get("empty"), "");
  EXPECT_FALSE(h.Get("Missing").has_value());
  EXPECT_TRUE(h.Has("EMPTY"));
  EXPECT_EQ(h.Count("x-many"), 2u);
  EXPECT_EQ(h.Values("X-many"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(All(h), (std::vector<Headers::Field>{{"Content-Type", "text/plain"},
                                                 {"x-many", "1"},
                                                 {"X-Many", "2"},
                                                 {"Empty", ""}}));
  EXPECT_EQ(h.Fields().size(), 4u);
}

TEST(Headers, SetReplacesAllOfANameInTheFirstOnesPlace) {
  Headers h;
  h.Add("A", "1");
  h.Add("dup", "x");
  h.Add("B", "2");
  h.Add("DUP", "y");
  // The longer value has to push "B" along, and the later "DUP" goes, so four fields become three.
  h.Set("Dup", "a value longer than the one it replaces");
  EXPECT_EQ(All(h), (std::vector<Headers::Field>{
                        {"A", "1"},
                        {"dup", "a value longer than the one it replaces"},
                        {"B", "2"}}));
  // A name the list does not hold is added at the end.
  h.Set("New", "n");
  EXPECT_EQ(h.Get("new"), "n");
  h.Del("a");
  h.Del("nothing");
  EXPECT_EQ(All(h), (std::vector<Headers::Field>{
                        {"dup", "a value longer than the one it replaces"},
                        {"B", "2"},
                        {"New", "n"}}));
  EXPECT_EQ(h.Size(), 3u);
  Headers copy = h;
  EXPECT_TRUE(copy == h);
  copy.Set("b", "3");
  EXPECT_FALSE(copy == h);
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Fields().begin(), h.Fields().end());
}

TEST(Headers, LongNamesAndValuesSurvive) {
  // Lengths of one, two and three bytes in the store, and every byte value
  // in the text.
  const size_t sizes[] = {127, 128, 16383, 16384, 1 << 20};
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  Headers h;
  // Each pair of sizes straddles a step in the length's width: 127 and 16383 are the largest
  // values of 7 and 14 bits.
  for (size_t n : sizes) h.Add(std::string(n, 'N'), std::string(n, 'v'));
  h.Add("all", all);
  std::vector<Headers::Field> got = All(h);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, std::string(sizes[i], 'N'));
    EXPECT_EQ(got[i].second, std::string(sizes[i], 'v'));
  }
  EXPECT_EQ(got[5].second, all);
  EXPECT_EQ(h.Get("ALL"), all);
}

TEST(Headers, ManyShortFieldsCostAboutTheirBytes) {
  // 200,000 fields "a: 1" take 1 MB as a head ("a: 1\r\n" each); stored they
  // must stay within that, where a pair of strings each took 64 bytes.
  Headers h;
  const size_t fields = 200000;
  for (size_t i = 0; i < fields; ++i) h.Add("a", "1");
  // Stored, a field is two bytes of text and two of lengths, 800,000 in all, which leaves 400,000
  // of the 1,200,000 for spare capacity.
  const size_t wire = fields * 6;
  EXPECT_LE(h.StorageBytes(), wire);
  EXPECT_EQ(h.Count("A"), fields);
  h.Release();
  EXPECT_EQ(h.StorageBytes(), 0u);
}

}  // namespace
}  // namespace scribbet::http
