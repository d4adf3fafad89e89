#pragma once

#include <string>
#include <vector>

#include "support/db/DBInterfaceFixture.h"

namespace dbitest {

/// Adds a role holding the named rights (seeded RIGHTS rows) and a party
/// with that role, login name and password; answers the party's ID. An
/// empty rights list makes a party without a role.
std::string AddParty(TTestDatabase& db, const std::string& login, const std::string& password,
                     const std::vector<std::string>& rights, const std::string& userType = "CommonUser");

/// Sets USERS.STATUS of the party (0 disabled, 1 active).
void SetPartyStatus(TTestDatabase& db, const std::string& userId, int status);

}  // namespace dbitest
