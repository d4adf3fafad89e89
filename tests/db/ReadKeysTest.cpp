// The keys by which reads and pending units name archive rows: two values
// the database could compare equal always share a key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/ReadKeys.h"

namespace {

using TKind = TReadKeys::TKind;

// Each case builds one key set for a pending unit and one for a read. Sharing has to give the same
// answer from both sides, so it is asked twice.
TEST(ReadKeysTest, ValuesTheDatabaseCouldMatchShareAKey) {
  struct Case {
    const char* name;
    TKind unitKind;
    std::string unitValue;
    TKind readKind;
    std::string readValue;
    bool shares;
  };
  // A backslash separates the values of a list: "A1\A2" yields a key for each part, and a read of
  // "A2" meets the second. The explicit length 6 keeps the trailing NUL in the string, which a
  // plain literal would lose. Blank values yield no key, so two of them do not meet.
  const std::vector<Case> cases = {
      {"the same value", TKind::Study, "1.2.3", TKind::Study, "1.2.3", true},
      {"padded with a space or a NUL", TKind::Study, std::string("1.2.3\0", 6), TKind::Study, "1.2.3 ", true},
      {"in another case", TKind::PatientID, "abc", TKind::PatientID, "ABC", true},
      {"one value of a list", TKind::Accession, "A1\\A2", TKind::Accession, "A2", true},
      {"a list holding the value", TKind::Series, "1.4", TKind::Series, "1.5\\1.4", true},
      {"another value", TKind::Study, "1.2.3", TKind::Study, "1.2.4", false},
      {"the same value of another kind", TKind::Study, "1.2.3", TKind::Series, "1.2.3", false},
      {"an empty value", TKind::PatientID, "  ", TKind::PatientID, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TReadKeys unit;
    unit.Add(c.unitKind, c.unitValue);
    TReadKeys read;
    read.Add(c.readKind, c.readValue);
    EXPECT_EQ(unit.Shares(read), c.shares);
    EXPECT_EQ(read.Shares(unit), c.shares);
  }
  // Adding a whole set must bring its keys along: the instance key reaches merged only through
  // more.
  TReadKeys merged;
  TReadKeys more;
  more.Add(TKind::Instance, "9.9");
  merged.Add(TKind::Study, "1.1");
  merged.Add(more);
  TReadKeys instance;
  instance.Add(TKind::Instance, "9.9");
  EXPECT_TRUE(merged.Shares(instance));
  EXPECT_TRUE(TReadKeys().Empty());
}

}  // namespace
