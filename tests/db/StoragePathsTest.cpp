// The storage-path table.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/DBConnectionQueue.h"
#include "db/RepDataset.h"
#include "db/ServerUtils.h"
#include "platform/Exception.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using dbitest::AddStoragePathRow;
using dbitest::StoragePathRows;
using dbitest::TTestDatabase;

// Checks how storage paths are looked up, listed and recorded, and how the next identifier is
// chosen. Each test, or each case of a table, gets a database of its own, fills it through
// AddStoragePathRow and calls the functions under test on the same connection. An absent path is
// an empty string, whereas a lost connection raises an exception.
TEST(StoragePaths, AnEmptyTableHasNoPathsAndStartsTheIdentifiersAtOne) {
  TTestDatabase db;
  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "");
  EXPECT_EQ(GetSecondaryStoragePath(db.DB()), "");
  EXPECT_FALSE(HasSecondaryStoragePath(db.DB()));
  EXPECT_EQ(GetStoragePathID(db.DB(), "/data/"), "");
  EXPECT_EQ(GetNextStoragePathID(db.DB()), "0001");
  // The entry already there shows that loading appends to the list and does not clear it.
  std::vector<std::string> list = {"kept"};
  LoadStoragePathList(db.DB(), list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

TEST(StoragePaths, TheNextIdentifierFollowsTheLargestNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> pathIds;
    std::string expected;  // empty: raises EConvertError
  };
  // The next identifier is the largest number plus one, padded to at least four digits: 1 and 3
  // give 0004, and 9999 grows to 10000.
  const std::vector<Case> cases = {
      {"a gap is not filled", {"0001", "0003"}, "0004"},
      {"numbers, not texts, are compared", {"0010", "0009"}, "0011"},
      {"beyond four digits all digits stay", {"9999"}, "10000"},
      {"an identifier that is not a number", {"0001", "abc"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, because rows left from an earlier one would raise the largest
    // number.
    TTestDatabase db;
    for (const std::string& id : c.pathIds) AddStoragePathRow(db.DB(), id, "/p" + id + "/", "readonly");
    if (c.expected.empty()) {
      EXPECT_THROW(GetNextStoragePathID(db.DB()), EConvertError);
      EXPECT_THROW(AddPrimaryStoragePath(db.DB(), "/new/"), EConvertError);
      // The identifier is worked out before anything is inserted, so a failure there leaves the
      // table as it was.
      EXPECT_EQ(StoragePathRows(db.DB()).size(), c.pathIds.size()) << "nothing recorded";
    } else {
      EXPECT_EQ(GetNextStoragePathID(db.DB()), c.expected);
    }
  }
}

TEST(StoragePaths, LookUpsByTypeAndPathAndTheList) {
  TTestDatabase db;
  AddStoragePathRow(db.DB(), "0001", "/archive/one/", "prim");
  AddStoragePathRow(db.DB(), "0003", "/archive/three", "prim");
  AddStoragePathRow(db.DB(), "0002", "/slow/", "second");
  AddStoragePathRow(db.DB(), "0004", "/old/", "readonly");

  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "/archive/three") << "the highest pathid of the type";
  EXPECT_EQ(GetSecondaryStoragePath(db.DB()), "/slow/");
  EXPECT_TRUE(HasSecondaryStoragePath(db.DB()));
  EXPECT_EQ(GetStoragePathByType(db.DB(), "readonly"), "/old/");
  // A type without rows gives an empty string, not an exception.
  EXPECT_EQ(GetStoragePathByType(db.DB(), "off"), "");

  EXPECT_EQ(GetStoragePathID(db.DB(), "/archive/three"), "0003");
  EXPECT_EQ(GetStoragePathID(db.DB(), "/archive/three/"), "") << "matched only as stored";

  std::vector<std::string> list = {"kept"};
  LoadStoragePathList(db.DB(), list);
  // The order of the loaded entries is left open, so they are sorted; the sort skips the first
  // element, which has to remain in front.
  std::sort(list.begin() + 1, list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "0001=/archive/one/", "0002=/slow/",
                                            "0003=/archive/three/", "0004=/old/"}));
}

TEST(StoragePaths, AddPrimaryStoragePathRecordsThePathUnchangedUnderTheNextIdentifier) {
  TTestDatabase db;
  AddStoragePathRow(db.DB(), "0001", "/a/", "prim");
  AddStoragePathRow(db.DB(), "0003", "/b/", "second");
  AddPrimaryStoragePath(db.DB(), "/new path");
  // The largest number counts across types: 0003 belongs to a "second" row, yet the new primary
  // path becomes 0004. The older primary row keeps its type, and the new one wins the lookup
  // through its higher identifier.
  EXPECT_EQ(StoragePathRows(db.DB()),
            (std::vector<std::string>{"0001|/a/|prim|<null>", "0003|/b/|second|<null>",
                                      "0004|/new path|prim|Default"}));
  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "/new path");

  // Last in the test, since the row checks above need the connection.
  db.DB().SetConnected(false);
  EXPECT_THROW(AddPrimaryStoragePath(db.DB(), "/other/"), ELocalDBException) << "no database to record it in";
  EXPECT_THROW(GetPrimaryStoragePath(db.DB()), ELocalDBException) << "no database is not \"no path\"";
  std::vector<std::string> list = {"kept"};
  EXPECT_THROW(LoadStoragePathList(db.DB(), list), ELocalDBException);
}

}  // namespace
