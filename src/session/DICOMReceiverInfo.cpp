#include "session/DICOMReceiverInfo.h"

#include "db/RowItems.h"

using archive::detail::RowText;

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
  const TRepDataItem* auth = row.FindItem("dicomauthtype");
  DicomAuthType = auth != nullptr && auth->IsSet() ? static_cast<int>(auth->GetAsInteger()) : 0;
  UserType = RowText(row, "usertype");
}

TDICOMReceiverInfo::TIdentity TDICOMReceiverInfo::AssociationIdentity() const {
  TIdentity identity;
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
