#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TBaseDataset;
class TDBInterface;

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

  /// Sets ID, LoginName, Password, AETitle, IPAddress, IPPort, UseTLS
  /// (only the exact text "t"), DicomAuthType and UserType from the node's
  /// USERS row; the settings and rights stay as they are.
  void ReadUserRow(const TBaseDataset& row);

  /// The user identity an association to the node carries.
  struct TIdentity {
    std::uint8_t Type = 0;
    std::string PrimaryField;
    std::string SecondaryField;
    /// True when type 2 was asked for without TLS: the passcode is held
    /// back and only the user name goes (type 1); callers log a warning.
    bool PasscodeWithheld = false;
  };
  /// Type 1 and 2 carry LoginName; type 2 carries the stored Password as
  /// passcode only over TLS, since it would otherwise cross the network in
  /// the clear. Other types carry nothing.
  TIdentity AssociationIdentity() const;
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

/// A node a web job (send, burn, print) may store to, as its pick lists
/// show it: a row of USERS.
struct TJobReceiver {
  std::string ID;
  std::string LoginName;
  std::string RealName;
  std::string AETitle;
  std::string IPAddress;
  std::string IPPort;
  std::string Modality;
};

/// The nodes a web job may send patient data to: the active parties
/// (status 1) with AE title, address and port, only those of the party
/// kind `userType` when it is not empty (a bound value), by login name, at
/// most 10000. The one rule for the pages' and REST's lists and for the
/// check of a posted choice.
std::vector<TJobReceiver> ListJobReceivers(const TDBInterface& db, std::string_view userType);

/// True when `id` is the ID of one of ListJobReceivers(db, userType).
bool IsJobReceiver(const TDBInterface& db, std::string_view userType, std::string_view id);
