// Storing options as redo records keep them on disk: the text a record
// holds, and what a record's text reads as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/StoreOptions.h"

namespace {

// Everything a record keeps, in the order given.
std::string Kept(const TStoreOptions& o) {
  return std::to_string(o.compress) + std::to_string(o.storeFileHash) + std::to_string(o.insertDates) +
         std::to_string(o.storeOverride) + std::to_string(o.findPatientByNameAndBirthDate) +
         std::to_string(o.acceptDuplicates) + "|" + o.forceCharacterSet + "|" + o.issuerOfPatientId;
}

TEST(StoreOptions, RedoTextIsTheFormJournalsHold) {
  struct Case {
    const char* name;
    TStoreOptions options;
    std::string text;
  };
  // The second case also sets fastStorage, yet its text has no line for it. In the third, line
  // feed, carriage return, = and % become %0A, %0D, %3D and %25, so a value can neither end its
  // line nor pass for an escape.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       "compress=0\nhash=0\ndates=0\noverride=0\nbyname=0\nduplicates=0\ncharset=\nissuer=\n"},
      {"flags and values",
       {.acceptDuplicates = true,
        .compress = true,
        .fastStorage = true,
        .forceCharacterSet = "ISO_IR 100",
        .storeFileHash = true,
        .insertDates = true,
        .storeOverride = true,
        .issuerOfPatientId = "ISSUER",
        .findPatientByNameAndBirthDate = true},
       "compress=1\nhash=1\ndates=1\noverride=1\nbyname=1\nduplicates=1\ncharset=ISO_IR "
       "100\nissuer=ISSUER\n"},
      {"escaped values",
       {.forceCharacterSet = "a\nb\rc", .issuerOfPatientId = "x=y%z"},
       "compress=0\nhash=0\ndates=0\noverride=0\nbyname=0\nduplicates=0\ncharset=a%0Ab%0Dc\nissuer=x%3Dy%"
       "25z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.RedoText(), c.text);
    // Reading the text back must give the same kept options, so writer and reader are held to one
    // form.
    EXPECT_EQ(Kept(TStoreOptions::FromRedoText(c.text)), Kept(c.options));
  }
}

TEST(StoreOptions, RecordTextsReadAsTheirOptions) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  // Reading is lenient: names not given stay at their defaults and unknown lines are skipped. Only
  // exactly 1 turns a flag on, so 01 is off, and 50% or %4 stays as written for want of two
  // digits.
  const std::vector<Case> cases = {
      {"empty", "", "000000||"},
      {"some names only", "hash=1\nissuer=I\n", "010000||I"},
      {"unknown names and lines without =", "later=1\nnoise\nbyname=1\n", "000010||"},
      {"no line end at the end", "dates=1", "001000||"},
      {"anything but 1 is off", "compress=yes\nhash=01\n", "000000||"},
      {"lower-case escapes", "issuer=a%3db", "000000||a=b"},
      {"a % without two digits stays", "issuer=50%\ncharset=%4", "000000|%4|50%"},
      {"the last of a name counts", "hash=1\nhash=0\n", "000000||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Kept(TStoreOptions::FromRedoText(c.text)), c.kept);
  }
}

TEST(StoreOptions, NeitherFastStorageNorTheReceivedFileIsKept) {
  // A recovered object is filed in full, never dropped into FASTSTORE.
  const TStoreOptions read = TStoreOptions::FromRedoText(TStoreOptions{.fastStorage = true}.RedoText());
  EXPECT_FALSE(read.fastStorage);
  EXPECT_EQ(read.receivedFile, nullptr);
}

}  // namespace
