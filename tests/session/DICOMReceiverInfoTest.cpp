// A node's connection data read from its USERS row, and the user identity
// its associations carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "session/DICOMReceiverInfo.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

// Builds a users row in memory for each case, lets ReadUserRow fill a fresh receiver record from
// it, then asks that record for the identity its associations would carry. Login name and password
// digest are the same in every case, so the differences come from usetls and dicomauthtype alone.
// Type 2 without TLS falls back to type 1 with an empty secondary field and PasscodeWithheld set,
// while type 3 ends as type 0 with no fields and no such flag.
TEST(DICOMReceiverInfoTest, ReadsTheRowAndSendsAPasscodeOnlyOverTLS) {
  dbitest::TTestDatabase db;
  struct {
    const char* name;
    const char* usetls;
    const char* authType;  // nullptr: unset
    bool useTLS;
    int type;
    const char* primary;
    const char* secondary;
    bool withheld;
  } cases[] = {
      {"none", "f", "0", false, 0, "", "", false},
      {"unset", "t", nullptr, true, 0, "", "", false},
      {"user name", "f", "1", false, 1, "node", "", false},
      {"passcode over TLS", "t", "2", true, 2, "node", "digest", false},
      {"passcode without TLS", "f", "2", false, 1, "node", "", true},
      {"upper-case T is no TLS", "T", "2", false, 1, "node", "", true},
      {"unsupported type", "t", "3", true, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TRepDataset> row = db.DB().NewDataset("users");
    ASSERT_TRUE(row);
    row->FindItem("id")->SetAsString("ID1");
    row->FindItem("loginname")->SetAsString("node");
    row->FindItem("passwd")->SetAsString("digest");
    row->FindItem("aetitle")->SetAsString("NODE");
    row->FindItem("ipaddress")->SetAsString("10.0.0.1");
    row->FindItem("ipport")->SetAsString("104");
    // The letter case counts: "T" with type 2 gives UseTLS false, so the identity becomes type 1.
    row->FindItem("usetls")->SetAsString(c.usetls);
    // Skipping the call leaves the item unset, which must read the same as an explicit "0".
    if (c.authType != nullptr) row->FindItem("dicomauthtype")->SetAsString(c.authType);
    row->FindItem("usertype")->SetAsString("DicomBurner");
    TDICOMReceiverInfo info;
    info.ReadUserRow(*row);
    EXPECT_EQ(info.GetDescription(), "Loginname: node, AETitle: NODE, IP Address: 10.0.0.1, ID: ID1.");
    EXPECT_EQ(info.IPPort, "104");
    EXPECT_EQ(info.UserType, "DicomBurner");
    EXPECT_EQ(info.UseTLS, c.useTLS);
    const TDICOMReceiverInfo::TIdentity identity = info.AssociationIdentity();
    EXPECT_EQ(identity.Type, c.type);
    EXPECT_EQ(identity.PrimaryField, c.primary);
    EXPECT_EQ(identity.SecondaryField, c.secondary);
    EXPECT_EQ(identity.PasscodeWithheld, c.withheld);
  }
}

}  // namespace
