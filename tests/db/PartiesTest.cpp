// Parties: logins, node and partner look-ups, adding and updating parties
// with their notification kinds and node options, and user settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "session/UserType.h"
#include "support/db/DBInterfaceFixture.h"

using dbitest::TTestDatabase;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// The look-ups tested here depend on login name, password, status and node fields; Status and
// DicomAuthType keep the defaults of TUserDetails. The AddUser test below reads that default
// status back as "1", the value a party needs to log in.
TUserDetails Party(const std::string& login, const std::string& password) {
  TUserDetails user;
  user.LoginName = login;
  user.Password = password;
  user.RealName = "Dr. " + login;
  user.UserType = std::string(UserTypeName(utCommonUser));
  user.RoleID = "ROLE";
  return user;
}

// gtest builds a new fixture object for each test, so a test starts with its own TTestDatabase and
// an empty lastId_. Tests can therefore count whole tables without seeing parties of another test.
class PartiesTest : public ::testing::Test {
 protected:
  // AddUser reports only success or failure, so the new ID has to come from the notifier. The loop
  // reads the notices from the start and the last insert into "users" wins, which is the party
  // just added. If AddUser fails, EXPECT_TRUE records it but does not stop, and the ID of the
  // previous party, or an empty string, comes back.
  std::string Add(const TUserDetails& user, const std::vector<std::string>& notifications = {},
                  const std::vector<std::string>& mwl = {}) {
    EXPECT_TRUE(db().AddUser(user, notifications, mwl));
    // The party's ID, as the notifier heard it.
    for (const auto& notice : t_.Notifier().Notices()) {
      // Both checks are needed: one AddUser call also fills usernotify and usersettings, and the
      // ID of such a row would not name a party.
      if (notice.Kind == dckInsert && notice.Table == "users") lastId_ = notice.ID;
    }
    return lastId_;
  }
  TDBInterface& db() { return t_.DB(); }

  TTestDatabase t_;
  std::string lastId_;
};

// The digest is expected as 40 upper-case hex digits. The stored passwd column is compared with
// this function's result as text, so a change of case here would break the password checks further
// down.
TEST(SHA1HexTest, KnownDigests) {
  EXPECT_EQ(SHA1Hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(SHA1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// Four logins and one node are stored, then each case asks for one combination of name, password
// and authentication type. A refusal must return false and also empty the ID.
TEST_F(PartiesTest, CheckLogin) {
  TUserDetails active = Party("anna", "secret");
  TUserDetails disabled = Party("bert", "secret");
  // Status 0 and status 2 both bar the login although the password is right; the default status
  // lets it through.
  disabled.Status = 0;
  TUserDetails pending = Party("carl", "secret");
  pending.Status = 2;
  TUserDetails passcode = Party("dora", "secret");
  passcode.DicomAuthType = datUserPass;
  // What an automatically registered node looks like once activated.
  TUserDetails node = Party("", "");
  // This row has an empty login name and an empty password, so the "empty name and password" case
  // has a stored party it could hit and must still be refused.
  node.AETitle = "MODALITY";
  const std::string annaId = Add(active);
  Add(disabled);
  Add(pending);
  const std::string doraId = Add(passcode);
  Add(node);

  struct Case {
    const char* name;
    std::string login;
    std::string password;
    TDicomAuthenticationType type;
    std::string id;  // empty: refused
  };
  // The type argument is a demand on the party, not a filter in both directions: datUserPass lets
  // in only dora, whose stored type is datUserPass, while datNone lets in dora as well as anna.
  // "Secret" against "secret" shows that the password is case-sensitive, and the quote case that a
  // name is taken as a plain value.
  const std::vector<Case> cases = {
      {"active, right password", "anna", "secret", datNone, annaId},
      {"wrong password", "anna", "Secret", datNone, ""},
      {"disabled", "bert", "secret", datNone, ""},
      {"pending", "carl", "secret", datNone, ""},
      {"unknown name", "nobody", "secret", datNone, ""},
      {"datNone ignores the party's type", "dora", "secret", datNone, doraId},
      {"datUserPass needs type 2", "dora", "secret", datUserPass, doraId},
      {"datUserPass refuses type 0", "anna", "secret", datUserPass, ""},
      {"empty name and password", "", "", datNone, ""},
      {"empty password", "anna", "", datNone, ""},
      {"quote in the name", "anna' or '1'='1", "secret", datNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset value shows that CheckLogin overwrites the ID on a refusal too; a caller never
    // keeps an ID from before the call.
    std::string id = "stale";
    EXPECT_EQ(db().CheckLogin(c.login, c.password, id, c.type), !c.id.empty());
    EXPECT_EQ(id, c.id);
  }
}

// One AddUser call writes to three tables: the party itself to users, the notification kinds to
// usernotify and the node options to usersettings under module "extuser". The test reads each
// table directly instead of going through the look-ups.
TEST_F(PartiesTest, AddUserStoresASaltedDigestNotificationsAndNodeOptions) {
  TUserDetails user = Party("erik", "secret");
  user.AETitle = "ERIK_AE";
  user.IPAddress = "10.1.2.3";
  user.IPPort = "104";
  user.UseTLS = true;
  user.DicomAuthType = datUserPass;
  user.UserType = std::string(UserTypeName(utDICOMModality));
  user.PacsStoreOverride = true;
  user.MwlAddStudyUID = true;
  user.UseCallingAETInMWL = true;
  user.ForceCharacterSet = "ISO_IR 100";
  user.IssuerOfPatID = "HOSP";
  const std::string id = Add(user, {"RAD-49", "PrivateHL7-1"}, {"00100030", "00100040"});
  // This is an ASSERT because the ID is pasted into the queries below, which would say nothing
  // with a wrong one.
  ASSERT_EQ(id.size(), 40u);

  // The column order matters: passwd and salt come first because they are checked by index, and
  // the rest is compared as one slice.
  const TRows stored = t_.Query(
      "select passwd, salt, usetls, dicomauthtype, usertype, status, useinris from users where id = '" + id +
      "'");
  ASSERT_EQ(stored.size(), 1u);
  const std::string& salt = stored[0][1];
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_TRUE(std::all_of(salt.begin(), salt.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  // The salt stands before the password in the hashed text; CheckLogin can match only if it joins
  // the two in the same order.
  EXPECT_EQ(stored[0][0], SHA1Hex(salt + "secret"));
  EXPECT_EQ(stored[0][0].size(), 40u);
  // Skipping two columns leaves out digest and salt, which differ from run to run. The user type
  // is stored by name and the authentication type by number, and booleans read back as "t" or "f".
  // Status "1" and useinris "f" were not set above, so they are defaults.
  EXPECT_EQ(std::vector<std::string>(stored[0].begin() + 2, stored[0].end()),
            (std::vector<std::string>{"t", "2", "DICOMModality", "1", "f"}));

  EXPECT_EQ(t_.Query("select iheid from usernotify where userid = '" + id + "' order by iheid"),
            (TRows{{"PrivateHL7-1"}, {"RAD-49"}}));
  // The five options set above and the two tags give seven rows. Each tag becomes a setting of its
  // own, "mwlemptysent." followed by the tag. An option left off, such as MwlReplaceDate, has no
  // row at all.
  EXPECT_EQ(t_.Query("select name, setting from usersettings where userid = '" + id +
                     "' and module = 'extuser' order by name"),
            (TRows{{"forcecharacterset", "ISO_IR 100"},
                   {"issuerofpatid", "HOSP"},
                   {"mwladdstudyuid", "t"},
                   {"mwlemptysent.00100030", "t"},
                   {"mwlemptysent.00100040", "t"},
                   {"pacsstoreoverride", "t"},
                   {"usecallingaetinmwl", "t"}}));

  // A second party gets a salt of its own.
  const std::string other = Add(Party("fred", "secret"));
  EXPECT_NE(t_.QueryValue("select salt from users where id = '" + other + "'"), salt);
}

// The AE title has 17 characters, one more than the 16 that DICOM allows. The addition must fail
// as a whole, so neither the party nor its notification kind may stay behind. Counting all of
// usernotify works because this test adds no other party.
TEST_F(PartiesTest, AddUserWithAValueTooLongForItsColumnFails) {
  TUserDetails user = Party("gina", "secret");
  user.AETitle = std::string(17, 'A');
  EXPECT_FALSE(db().AddUser(user, {"RAD-49"}, {}));
  EXPECT_EQ(t_.QueryValue("select count(*) from users where loginname = 'gina'"), "0");
  EXPECT_EQ(t_.QueryValue("select count(*) from usernotify"), "0");
}

// The first update leaves the password empty and changes the kinds and options; the second sets a
// new password and drops all kinds; the last names a party that does not exist.
TEST_F(PartiesTest, UpdateUserKeepsOrReplacesThePasswordAndSyncsNotifications) {
  TUserDetails user = Party("hans", "old");
  user.PacsStoreOverride = true;
  const std::string id = Add(user, {"RAD-49", "RAD-6"});
  const TRows before = t_.Query("select passwd, salt from users where id = '" + id + "'");

  // An empty password means "keep the old one": digest and salt must both stay as they were, and
  // the old password must still log in.
  user.Password = "";
  user.RealName = "Hans Renamed";
  user.PacsStoreOverride = false;
  user.MwlReplaceDate = true;
  // Stored are RAD-49 and RAD-6, wanted are RAD-6 and RAD-42. UpdateUser removes RAD-49, keeps
  // RAD-6 and adds RAD-42. It also changes the caller's list, taking out the kinds that were
  // already stored, so a caller that needs the full list afterwards must pass a copy.
  std::vector<std::string> notifications = {"RAD-6", "RAD-42"};
  ASSERT_TRUE(db().UpdateUser(id, user, notifications, {}));
  EXPECT_EQ(notifications, std::vector<std::string>{"RAD-42"}) << "only the new kind is left";
  EXPECT_EQ(t_.Query("select passwd, salt from users where id = '" + id + "'"), before);
  EXPECT_EQ(t_.QueryValue("select realname from users where id = '" + id + "'"), "Hans Renamed");
  EXPECT_EQ(t_.Query("select iheid from usernotify where userid = '" + id + "' order by iheid"),
            (TRows{{"RAD-42"}, {"RAD-6"}}));
  // An option switched off loses its row rather than being stored as false, so only the option
  // switched on here is left.
  EXPECT_EQ(t_.Query("select name from usersettings where userid = '" + id + "' and module = 'extuser'"),
            (TRows{{"mwlreplacedate"}}));
  std::string loggedIn;
  EXPECT_TRUE(db().CheckLogin("hans", "old", loggedIn, datNone));

  user.Password = "new";
  // An empty list removes the kinds the party has; it does not mean "leave them as they are".
  std::vector<std::string> none;
  ASSERT_TRUE(db().UpdateUser(id, user, none, {}));
  const TRows after = t_.Query("select passwd, salt from users where id = '" + id + "'");
  // A new password brings a new salt with it, and the digest below has to be built from that new
  // salt.
  EXPECT_NE(after[0][1], before[0][1]);
  EXPECT_EQ(after[0][0], SHA1Hex(after[0][1] + "new"));
  EXPECT_EQ(t_.QueryValue("select count(*) from usernotify where userid = '" + id + "'"), "0");
  EXPECT_FALSE(db().CheckLogin("hans", "old", loggedIn, datNone));
  EXPECT_TRUE(db().CheckLogin("hans", "new", loggedIn, datNone));

  // An unknown ID returns false and logs one line. The count of one also shows that the successful
  // updates before it did not log this text.
  EXPECT_FALSE(db().UpdateUser("NO-SUCH-PARTY", user, none, {}));
  EXPECT_EQ(t_.Log().Matching("[DBInterface] Unable to find database table USERS").size(), 1u);
}

// A node is found by AE title and address together, and only if it is active and need not log in.
// An HL7 party is found by application, facility and address, with a special rule for an empty
// facility.
TEST_F(PartiesTest, FindDicomUserAndHL7User) {
  TUserDetails node = Party("", "");
  node.AETitle = "CT1";
  node.IPAddress = "10.0.0.5";
  const std::string nodeId = Add(node);
  // CT2 and CT3 are copies of CT1 with the same address, so each differs from a node that is found
  // in just its status or its authentication type besides the AE title.
  TUserDetails pendingNode = node;
  pendingNode.AETitle = "CT2";
  pendingNode.Status = 2;
  Add(pendingNode);
  TUserDetails passcodeNode = node;
  passcodeNode.AETitle = "CT3";
  passcodeNode.DicomAuthType = datUserPass;
  Add(passcodeNode);

  struct DicomCase {
    const char* name;
    std::string ae;
    std::string ip;
    std::string id;
  };
  for (const DicomCase& c : std::vector<DicomCase>{
           {"AE title and address", "CT1", "10.0.0.5", nodeId},
           {"other address", "CT1", "10.0.0.6", ""},
           {"no address", "CT1", "", ""},
           {"no AE title", "", "10.0.0.5", ""},
           {"pending node", "CT2", "10.0.0.5", ""},
           {"node that must log in", "CT3", "10.0.0.5", ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string id = "stale";
    EXPECT_EQ(db().FindDicomUser(c.ae, c.ip, id), !c.id.empty());
    EXPECT_EQ(id, c.id);
  }
  // Unlike FindDicomUser, this look-up returns a pending node too, and the caller has to check the
  // status itself. An unknown title gives a null pointer.
  EXPECT_EQ(db().GetUserByAETitle("CT2")->FindItem("status")->GetAsInteger(), 2);
  EXPECT_EQ(db().GetUserByAETitle("CT9"), nullptr);

  TUserDetails withFacility = Party("", "");
  withFacility.IPAddress = "10.0.0.7";
  withFacility.HL7SendApplication = "RIS";
  withFacility.HL7SendFacility = "NORTH";
  const std::string northId = Add(withFacility);
  TUserDetails emptyFacility = withFacility;
  emptyFacility.HL7SendApplication = "LAB";
  emptyFacility.HL7SendFacility = "";
  const std::string labId = Add(emptyFacility);
  TUserDetails nullFacility = emptyFacility;
  nullFacility.HL7SendApplication = "ADT";
  nullFacility.RealName = "null facility";
  const std::string adtId = Add(nullFacility);
  {
    // The row is changed after AddUser to get a real NULL, since an empty facility is stored as an
    // empty string. The check after this block makes sure that the two states differ in the table.
    auto row = db().GetDatasetByID("users", adtId);
    row->FindItem("hl7sendfacility")->Clear();
    ASSERT_TRUE(db().UpdateDataset("users", *row));
  }
  ASSERT_EQ(t_.QueryValue("select hl7sendfacility from users where id = '" + adtId + "'"), "<null>");

  struct HL7Case {
    const char* name;
    std::string application;
    std::string facility;
    std::string ip;
    std::string id;
  };
  // An empty facility is not a wildcard: it matches a stored empty string (LAB) and a NULL (ADT),
  // but not "NORTH".
  for (const HL7Case& c : std::vector<HL7Case>{
           {"application and facility", "RIS", "NORTH", "10.0.0.7", northId},
           {"other facility", "RIS", "SOUTH", "10.0.0.7", ""},
           {"empty facility does not match a stored one", "RIS", "", "10.0.0.7", ""},
           {"empty facility matches a stored empty one", "LAB", "", "10.0.0.7", labId},
           {"empty facility matches a missing one", "ADT", "", "10.0.0.7", adtId},
           {"other address", "LAB", "", "10.0.0.8", ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string id = "stale";
    EXPECT_EQ(db().FindHL7User(c.application, c.facility, c.ip, id), !c.id.empty());
    EXPECT_EQ(id, c.id);
  }
}

// The empty owner stands for the default settings. The same steps run for a party and for the
// defaults, and each round removes its row again, so the counts at the end must be back where they
// started.
TEST_F(PartiesTest, SettingsAddUpdateDeleteForAPartyAndAsDefaults) {
  const std::string party = Add(Party("ida", "pw"));
  const size_t defaults = db().GetUserSettings("")->GetCount();
  ASSERT_GT(defaults, 0u) << "the seeded default rows";

  for (const std::string& owner : {party, std::string()}) {
    SCOPED_TRACE(owner.empty() ? "default" : "party");
    // Update does not create a missing setting, and delete reports false when there was nothing to
    // remove.
    EXPECT_FALSE(db().UpdateUserSetting(owner, "viewer", "zoom", "2")) << "missing setting";
    EXPECT_FALSE(db().DeleteUserSetting(owner, "viewer", "zoom"));
    ASSERT_TRUE(db().AddUserSetting(owner, "viewer", "zoom", "1"));
    ASSERT_TRUE(db().UpdateUserSetting(owner, "viewer", "zoom", "2"));
    auto rows = db().GetUserSettings(owner);
    int found = 0;
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      // The list holds the other settings of the owner as well, for the defaults the seeded rows,
      // so the loop picks out its own. Finding just one shows that the update changed the row
      // instead of adding a second.
      if (row.FindItem("name")->GetAsString() != "zoom") continue;
      ++found;
      EXPECT_EQ(row.FindItem("module")->GetAsString(), "viewer");
      EXPECT_EQ(row.FindItem("setting")->GetAsString(), "2");
    }
    EXPECT_EQ(found, 1);
    ASSERT_TRUE(db().DeleteUserSetting(owner, "viewer", "zoom"));
    EXPECT_FALSE(db().DeleteUserSetting(owner, "viewer", "zoom"));
  }
  EXPECT_EQ(db().GetUserSettings("")->GetCount(), static_cast<int>(defaults));
  EXPECT_EQ(t_.QueryValue("select count(*) from usersettings where name = 'zoom'"), "0");

  // An overlong value is refused and logged with the arguments.
  EXPECT_FALSE(db().AddUserSetting(party, "viewer", "note", std::string(1025, 'n')));
  EXPECT_EQ(
      t_.Log()
          .Matching("[DBInterface] DB add setting failed. User id: " + party + ", Mudule: viewer, Name: note")
          .size(),
      1u);
}

}  // namespace
