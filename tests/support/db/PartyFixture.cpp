/*
 * Adds the users and network nodes that tests act as, through the access object, and looks up
 * their ids by login name. Failed steps are reported as gtest failures at the point where they
 * happen.
 */
#include "support/db/PartyFixture.h"

#include <gtest/gtest.h>

namespace dbitest {

std::string AddParty(TTestDatabase& db, const std::string& login, const std::string& password,
                     const std::vector<std::string>& rights, const std::string& userType) {
  std::string roleId;
  // Without rights no role is made and the user is added with an empty RoleID.
  if (!rights.empty()) {
    auto role = db.DB().NewDataset("roles");
    role->FindItem("name")->SetAsString("role-" + login);
    EXPECT_TRUE(db.DB().InsertDataset("roles", *role));
    // The role's id is read after the insert, because the relation rows and the user refer to it.
    roleId = role->GetItem(0).GetAsString();
    for (const std::string& right : rights) {
      const std::string rightId = db.QueryValue("select id from rights where name = '" + right + "'");
      // The right must already be in the database; an unknown name is reported here, and the loop
      // goes on because EXPECT does not return.
      EXPECT_FALSE(rightId.empty()) << right;
      auto relation = db.DB().NewDataset("relrolesrights");
      relation->FindItem("roleid")->SetAsString(roleId);
      relation->FindItem("rightid")->SetAsString(rightId);
      EXPECT_TRUE(db.DB().InsertDataset("relrolesrights", *relation));
    }
  }
  TUserDetails user;
  user.LoginName = login;
  user.Password = password;
  user.RoleID = roleId;
  user.UserType = userType;
  user.DicomAuthType = datUserPass;
  user.Status = 1;
  EXPECT_TRUE(db.DB().AddUser(user, {}, {}));
  // The lookup goes by login name, so each party needs a login of its own.
  return db.QueryValue("select id from users where loginname = '" + login + "'");
}

std::string AddNode(TDBInterface& db, const std::string& login, const std::string& userType, int port,
                    int authType, bool tls, int status) {
  TUserDetails node;
  node.LoginName = login;
  node.Password = "node-pw";
  // The login doubles as the AE title, so one name identifies the node both ways.
  node.AETitle = login;
  node.IPAddress = "127.0.0.1";
  node.IPPort = std::to_string(port);
  node.UseTLS = tls;
  node.UserType = userType;
  node.DicomAuthType = authType;
  node.Status = status;
  EXPECT_TRUE(db.AddUser(node, {}, {}));
  auto rows = db.OpenSQL("select id from users where loginname = :0", {login}, 1);
  // An empty string tells the caller that no such user was found.
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

void SetPartyStatus(TTestDatabase& db, const std::string& userId, int status) {
  auto row = db.DB().GetDatasetByID("USERS", userId);
  // ASSERT leaves only this function; the calling test goes on unless it checks for the failure
  // itself.
  ASSERT_TRUE(row);
  // The row is read whole and written back with one field changed, so the other columns keep their
  // values.
  row->FindItem("status")->SetAsString(std::to_string(status));
  ASSERT_TRUE(db.DB().UpdateDataset("USERS", *row));
}

}  // namespace dbitest
