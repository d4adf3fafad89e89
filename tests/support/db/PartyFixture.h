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

/// Adds a DICOM node `login` (also its AE title; password "node-pw") of the
/// party kind `userType` at 127.0.0.1:`port`, with the DICOM authentication
/// type `authType`, "usetls" `tls` and the state `status` (1 active);
/// answers its ID.
std::string AddNode(TDBInterface& db, const std::string& login, const std::string& userType, int port,
                    int authType = 0, bool tls = false, int status = 1);

/// Sets USERS.STATUS of the party (0 disabled, 1 active).
void SetPartyStatus(TTestDatabase& db, const std::string& userId, int status);

}  // namespace dbitest
