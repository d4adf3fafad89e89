#include "support/db/PartyFixture.h"

#include <gtest/gtest.h>

namespace dbitest {

std::string AddParty(TTestDatabase& db, const std::string& login, const std::string& password,
                     const std::vector<std::string>& rights, const std::string& userType) {
  std::string roleId;
  if (!rights.empty()) {
    auto role = db.DB().NewDataset("roles");
    role->FindItem("name")->SetAsString("role-" + login);
    EXPECT_TRUE(db.DB().InsertDataset("roles", *role));
    roleId = role->GetItem(0).GetAsString();
    for (const std::string& right : rights) {
      const std::string rightId = db.QueryValue("select id from rights where name = '" + right + "'");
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
  return db.QueryValue("select id from users where loginname = '" + login + "'");
}

void SetPartyStatus(TTestDatabase& db, const std::string& userId, int status) {
  auto row = db.DB().GetDatasetByID("USERS", userId);
  ASSERT_TRUE(row);
  row->FindItem("status")->SetAsString(std::to_string(status));
  ASSERT_TRUE(db.DB().UpdateDataset("USERS", *row));
}

}  // namespace dbitest
