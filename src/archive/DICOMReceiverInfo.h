#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The connection data of a DICOM node, read from its USERS row: the
/// address and AE title to send to, the user identity to present, and what
/// the node may read. The send jobs of the web application and the routing
/// jobs use it.
class TDICOMReceiverInfo {
 public:
  /// The node's USERS row ID; empty when no node was read.
  std::string ID;
  /// The user identity name for associations.
  std::string LoginName;
  /// The password column as stored (a salted digest), sent as passcode of
  /// identity type 2, and only over TLS.
  std::string Password;
  /// The node's AE title (called AE title).
  std::string AETitle;
  /// Host name or address.
  std::string IPAddress;
  std::string IPPort;
  bool UseTLS = false;
  /// User identity type: 0 none, 1 user name, 2 user name and passcode;
  /// other values are not supported.
  int DicomAuthType = 0;
  std::string UserType;
  /// Conditions of PACS access rules for queries made on the node's behalf;
  /// nothing fills them, so such queries run without access rules.
  std::vector<std::string> PacsAccessRules;
  /// The node may read every study.
  bool PacsFullReadRight = false;
  /// UID of the transfer syntax to prefer when sending; empty for none.
  std::string PreferedTransferSyntax;

  /// "Loginname: %s, AETitle: %s, IP Address: %s, ID: %s." for log lines.
  std::string GetDescription() const;
};

/// The outcome of sending one series.
enum TSendStatus {
  ssSuccess = 0,
  ssFailedConnect = 1,
  ssFailedStoreCommit = 2,
  ssFailedOther = 3,
  ssUnknown = 4,
  ssDuplicate = 5,
};

/// The name of a send status in log lines ("Success", "FailedConnect",
/// "FailedStoreCommit", "FailedOther", "Unknown", "Duplicate"); empty for a
/// value outside the enumeration.
std::string_view SendStatusName(TSendStatus status);
