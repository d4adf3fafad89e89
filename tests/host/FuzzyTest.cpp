/*
 * Pins the results of the host's text comparison at three levels, each with exact expected values.
 * Distances count edits in bytes; the expected similarities equal one minus the distance divided
 * by the longer length; the expected match scores equal the best such similarity over windows of
 * the longer text. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/Fuzzy.h"

namespace {

struct DistanceCase {
  const char* name;
  std::string a;
  std::string b;
  int distance;
};

TEST(Fuzzy, EditDistanceIsSymmetricAndTakesSwapsAsOneEdit) {
  const DistanceCase cases[] = {
      {"both empty", "", "", 0},
      {"one empty", "abc", "", 3},
      {"adjacent swap", "ab", "ba", 1},
      {"classic", "flaw", "lawn", 2},
      {"swap takes the diagonal", "aba", "bab", 1},
      {"swap then substitution", "abaa", "babb", 2},
      {"common prefix and suffix stripped", "xxabcyy", "xxacbyy", 1},
      {"bytes of a multi-byte letter count", "\xc3\xa9", "e", 2},
  };
  for (const DistanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FuzzyEditDistance(c.a, c.b), c.distance);
    EXPECT_EQ(FuzzyEditDistance(c.b, c.a), c.distance);
  }
}

TEST(Fuzzy, SimilarityFoldsAsciiOnly) {
  EXPECT_DOUBLE_EQ(FuzzySimilarity("", "", false), 1.0);
  EXPECT_DOUBLE_EQ(FuzzySimilarity("CHEST", "chest", true), 1.0);
  EXPECT_DOUBLE_EQ(FuzzySimilarity("CHEST", "chest", false), 0.0);
  // One substitution in four bytes: 1 - 1/4 = 0.75.
  EXPECT_DOUBLE_EQ(FuzzySimilarity("grey", "gray", false), 0.75);
  // Upper- and lower-case E with acute accent differ in one byte.
  EXPECT_DOUBLE_EQ(FuzzySimilarity("\xc3\x89", "\xc3\xa9", true), 0.5);
}

struct ScoreCase {
  const char* name;
  std::string a;
  std::string b;
  double score;
};

// For "chest" in "thin chest" the windows are 7 bytes long, at offsets 0 and 2; one at 4 would
// need 11 of the 10 bytes. The better one, "in ches", is 4 edits away, so the score is 1 - 4/7 =
// 3/7.
TEST(Fuzzy, MatchScoreUsesWindowsTwoBytesLongerAtEverySecondByte) {
  const ScoreCase cases[] = {
      {"difference 2 compares whole", "abc", "abcde", 0.6},
      {"difference 3 uses one window", "abc", "abcdef", 0.6},
      {"two windows", "abc", "xxabcxx", 0.6},
      {"the last byte lies in no window", "chest", "thin chest", 3.0 / 7.0},
      {"arguments swapped", "thin chest", "chest", 3.0 / 7.0},
      {"equal texts", "Head", "HEAD", 1.0},
      {"both empty", "", "", 1.0},
      {"empty against a longer text", "", "abc", 0.0},
      {"eight bytes found exactly", "abdomen1", "xxabdomen1xx", 0.8},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(FuzzyMatchScore(c.a, c.b), c.score, 1e-12);
  }
  EXPECT_EQ(std::lround(100 * FuzzyMatchScore("chest", "thin chest")), 43);
}

}  // namespace
