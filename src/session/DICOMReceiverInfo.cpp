/*
 * Reads DICOM nodes from USERS rows and decides which identity an association presents and which
 * nodes a job may send to. ReadUserRow fills the fields that AssociationIdentity later turns into
 * an identity, so the row must be read first. ListJobReceivers runs one of two fixed queries, and
 * IsJobReceiver searches that same list, so a choice is accepted only if the list would show it.
 */
#include "session/DICOMReceiverInfo.h"

#include <memory>

#include "db/DBInterface.h"
#include "db/RowItems.h"

using archive::detail::RowText;

namespace {

// ListJobReceivers reads these columns by position, so their order must stay that of
// TJobReceiver's fields, here and in the second query. A NULL address, port or AE title also fails
// its "<> ''" test, so such rows drop out.
constexpr const char* kActiveReceivers =
    "SELECT r.ID, r.LOGINNAME, r.REALNAME, r.AETITLE, r.IPADDRESS, r.IPPORT , r.MODALITY FROM USERS r where "
    "(r.STATUS = 1) and (r.AETITLE <> '') and (r.IPADDRESS <> '') and (r.IPPORT <> '') order by r.loginname";
constexpr const char* kActiveReceiversOfType =
    "SELECT r.ID, r.LOGINNAME, r.REALNAME, r.AETITLE, r.IPADDRESS, r.IPPORT , r.MODALITY FROM USERS r where "
    "(r.USERTYPE = :1) and (r.STATUS = 1) and (r.AETITLE <> '') and (r.IPADDRESS <> '') and (r.IPPORT <> '') "
    "order by r.loginname";
constexpr int kMaxReceivers = 10000;

}  // namespace

std::string TDICOMReceiverInfo::GetDescription() const {
  return "Loginname: " + LoginName + ", AETitle: " + AETitle + ", IP Address: " + IPAddress + ", ID: " + ID +
         ".";
}

void TDICOMReceiverInfo::ReadUserRow(const TBaseDataset& row) {
  ID = RowText(row, "id");
  LoginName = RowText(row, "loginname");
  Password = RowText(row, "passwd");
  AETitle = RowText(row, "aetitle");
  IPAddress = RowText(row, "ipaddress");
  IPPort = RowText(row, "ipport");
  UseTLS = RowText(row, "usetls") == "t";
  // A missing or NULL column gives 0, which AssociationIdentity treats as no identity.
  const TRepDataItem* auth = row.FindItem("dicomauthtype");
  DicomAuthType = auth != nullptr && auth->IsSet() ? static_cast<int>(auth->GetAsInteger()) : 0;
  UserType = RowText(row, "usertype");
}

TDICOMReceiverInfo::TIdentity TDICOMReceiverInfo::AssociationIdentity() const {
  TIdentity identity;
  // Type 2 starts as type 1 and is raised only over TLS. With DicomAuthType 2 and UseTLS false the
  // result is Type 1, the login name and PasscodeWithheld true; with 3 it stays Type 0 and empty.
  if (DicomAuthType == 1 || DicomAuthType == 2) {
    identity.Type = 1;
    identity.PrimaryField = LoginName;
  }
  if (DicomAuthType == 2) {
    if (UseTLS) {
      identity.Type = 2;
      identity.SecondaryField = Password;
    } else {
      identity.PasscodeWithheld = true;
    }
  }
  return identity;
}

std::string_view SendStatusName(TSendStatus status) {
  switch (status) {
    case ssSuccess:
      return "Success";
    case ssFailedConnect:
      return "FailedConnect";
    case ssFailedStoreCommit:
      return "FailedStoreCommit";
    case ssFailedOther:
      return "FailedOther";
    case ssUnknown:
      return "Unknown";
    case ssDuplicate:
      return "Duplicate";
  }
  return {};
}

std::vector<TJobReceiver> ListJobReceivers(const TDBInterface& db, std::string_view userType) {
  std::unique_ptr<TBaseDataList> rows =
      userType.empty() ? db.OpenSQL(kActiveReceivers, {}, kMaxReceivers)
                       : db.OpenSQL(kActiveReceiversOfType, {std::string(userType)}, kMaxReceivers);
  std::vector<TJobReceiver> receivers;
  receivers.reserve(static_cast<std::size_t>(rows->GetCount()));
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    receivers.push_back({RowText(row, 0), RowText(row, 1), RowText(row, 2), RowText(row, 3), RowText(row, 4),
                         RowText(row, 5), RowText(row, 6)});
  }
  return receivers;
}

bool IsJobReceiver(const TDBInterface& db, std::string_view userType, std::string_view id) {
  // Compared as text against the listed rows: a posted ID of any form is
  // never a query term of its own.
  if (id.empty()) return false;
  // The query runs again on each call, and a node past the 10000 row limit is refused just as it
  // is missing from the list.
  for (const TJobReceiver& r : ListJobReceivers(db, userType))
    if (r.ID == id) return true;
  return false;
}
