#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DataElement.h"

class TStream;

/// Format errors of the upper layer: an item or field that does not fit the
/// bytes left, an unexpected item type, a PDV too long or of unknown kind.
VR_DECLARE_EXCEPTION(EDULException, EDicomException);

inline constexpr std::string_view kApplicationContextName = "1.2.840.10008.3.1.1.1";
inline constexpr std::int32_t kDefaultMaxPDULength = 16384;

/// PDU types.
enum TPDUType : std::uint8_t {
  ptAssociateRQ = 0x01,
  ptAssociateAC = 0x02,
  ptAssociateRJ = 0x03,
  ptPDataTF = 0x04,
  ptReleaseRQ = 0x05,
  ptReleaseRP = 0x06,
  ptAbort = 0x07,
};

/// State of an association on either side.
enum TDULConnectionStatus {
  csNotConnected,
  csConnected,
  csConnectionFailedNoReason,
  csConnectionFailedAppContextNotSup,
  csConnectionFailedUnknownCallingAE,
  csConnectionFailedUnknownCalledAE,
};

/// One row of the reject and abort reason table: the PDU it is meant for,
/// the source it is meant with, and the reason byte written.
struct TDULReason {
  std::uint8_t pduType;
  std::uint8_t source;
  std::uint8_t value;
  std::string_view meaning;
};

/// Reject and abort reasons, passed around by their index in this table.
inline constexpr std::array<TDULReason, 14> kDULReasons = {{
    {ptAbort, 2, 0, "reason not specified"},
    {ptAbort, 2, 1, "unrecognized PDU"},
    {ptAbort, 2, 2, "unexpected PDU"},
    {ptAbort, 2, 4, "unrecognized PDU parameter"},
    {ptAbort, 2, 5, "unexpected PDU parameter"},
    {ptAbort, 2, 6, "invalid PDU parameter value"},
    {ptAssociateRJ, 1, 1, "no reason given"},
    {ptAssociateRJ, 1, 2, "application context name not supported"},
    {ptAssociateRJ, 1, 3, "calling AE title not recognized"},
    {ptAssociateRJ, 1, 7, "called AE title not recognized"},
    {ptAssociateRJ, 2, 1, "no reason given"},
    {ptAssociateRJ, 2, 2, "protocol version not supported"},
    {ptAssociateRJ, 3, 1, "temporary congestion"},
    {ptAssociateRJ, 3, 2, "local limit exceeded"},
}};

/// A proposed presentation context: abstract syntax, odd ID (0 until a list
/// assigns one) and transfer syntaxes in proposal order.
class TRQPresantationContext {
 public:
  TRQPresantationContext() = default;
  explicit TRQPresantationContext(std::string abstractSyntax) : AbstractSyntax(std::move(abstractSyntax)) {}

  /// Replaces the transfer syntaxes: the three uncompressed ones for a
  /// non-storage class; for a storage class every registered syntax whose
  /// capability `flagIndex` (0 can decode, 1 can encode) is set, in registry
  /// order.
  void AddTransferSyntaxes(bool isStorageClass, int flagIndex);

  std::string AbstractSyntax;
  std::uint8_t ID = 0;
  std::vector<std::string> TransferSyntaxes;
};

/// The proposed contexts of an association, handing out the IDs 1, 3, 5, ...
/// (255 is followed by 1 again).
class TRQPresantationContextList {
 public:
  /// Proposes `abstractSyntax` with its transfer syntaxes (a storage class
  /// when the storage registry holds it); answers the new ID.
  std::uint8_t Add(const std::string& abstractSyntax, int flagIndex);
  /// Appends a ready context, giving it the next ID when its ID is 0;
  /// answers its ID.
  std::uint8_t AddContext(std::unique_ptr<TRQPresantationContext> context);
  /// Appends a context read from a peer, keeping its ID whatever it is.
  void Append(std::unique_ptr<TRQPresantationContext> context);
  void Clear();

  std::size_t GetCount() const { return items_.size(); }
  const TRQPresantationContext& GetItem(std::size_t index) const { return *items_.at(index); }
  TRQPresantationContext& GetItem(std::size_t index) { return *items_.at(index); }
  /// The first context with that ID, or nullptr.
  const TRQPresantationContext* FindByID(std::uint8_t id) const;

 private:
  std::vector<std::unique_ptr<TRQPresantationContext>> items_;
  std::uint8_t nextID_ = 1;
};

/// Results of an answered presentation context.
enum TPresentationContextResult : std::uint8_t {
  pcrAcceptance = 0,
  pcrUserRejection = 1,
  pcrNoReason = 2,
  pcrAbstractSyntaxNotSupported = 3,
  pcrTransferSyntaxesNotSupported = 4,
};

/// An answered presentation context; the transfer syntax is empty unless the
/// context was accepted.
class TACPresantationContext {
 public:
  TACPresantationContext() = default;
  TACPresantationContext(std::uint8_t id, std::uint8_t result, std::string transferSyntax)
      : ID(id), Result(result), TransferSyntax(std::move(transferSyntax)) {}

  std::uint8_t ID = 0;
  std::uint8_t Result = pcrAcceptance;
  std::string TransferSyntax;
};

class TACPresantationContextList {
 public:
  void Add(std::unique_ptr<TACPresantationContext> context) { items_.push_back(std::move(context)); }
  void Clear() { items_.clear(); }
  std::size_t GetCount() const { return items_.size(); }
  const TACPresantationContext& GetItem(std::size_t index) const { return *items_.at(index); }
  /// The first context with that ID, or nullptr.
  const TACPresantationContext* FindByID(std::uint8_t id) const;

 private:
  std::vector<std::unique_ptr<TACPresantationContext>> items_;
};

/// A sub-item of the user-information item kept in its sub-item list.
class TCommonSubItem {
 public:
  explicit TCommonSubItem(std::uint8_t itemType) : ItemType(itemType) {}
  virtual ~TCommonSubItem() = default;

  /// Writes the whole sub-item (header and body) at the stream's position.
  virtual void WriteToStream(TStream& stream) const = 0;
  /// Reads the body of `length` bytes that follows the header; a field that
  /// does not fit raises EDULException "Stream too short.".
  virtual void ReadFromStream(TStream& stream, std::uint16_t length) = 0;

  std::uint8_t ItemType;
};

/// SCP/SCU role selection (54H).
class TRoleSubItem : public TCommonSubItem {
 public:
  TRoleSubItem() : TCommonSubItem(0x54) {}
  TRoleSubItem(std::string sopClassUID, bool scuRole, bool scpRole)
      : TCommonSubItem(0x54), SOPClassUID(std::move(sopClassUID)), SCURole(scuRole), SCPRole(scpRole) {}
  void WriteToStream(TStream& stream) const override;
  void ReadFromStream(TStream& stream, std::uint16_t length) override;

  std::string SOPClassUID;
  bool SCURole = false;
  bool SCPRole = false;
};

/// SOP class extended negotiation (56H) with two bytes of service-class
/// application information.
class TExtendedNegotiationSubItem : public TCommonSubItem {
 public:
  TExtendedNegotiationSubItem() : TCommonSubItem(0x56) {}
  TExtendedNegotiationSubItem(std::string sopClassUID, bool first, bool second)
      : TCommonSubItem(0x56), SOPClassUID(std::move(sopClassUID)), First(first), Second(second) {}
  void WriteToStream(TStream& stream) const override;
  void ReadFromStream(TStream& stream, std::uint16_t length) override;

  std::string SOPClassUID;
  bool First = false;
  bool Second = false;
};

class TSubItemList {
 public:
  void AddRoleSelection(const std::string& sopClassUID, bool scuRole, bool scpRole);
  void AddExtendedNegotiation(const std::string& sopClassUID, bool first, bool second);
  void Add(std::unique_ptr<TCommonSubItem> item) { items_.push_back(std::move(item)); }
  void Clear() { items_.clear(); }
  std::size_t GetCount() const { return items_.size(); }
  const TCommonSubItem& GetItem(std::size_t index) const { return *items_.at(index); }

 private:
  std::vector<std::unique_ptr<TCommonSubItem>> items_;
};

/// User identity types of the user-identity sub-item.
enum TUserIdentityType : std::uint8_t {
  uitNone = 0,
  uitUserName = 1,
  uitUserNameAndPasscode = 2,
  uitKerberos = 3,
  uitSAML = 4,
};

/// The user-information item (50H) of an A-ASSOCIATE-RQ or -AC.
class TUserInfo {
 public:
  TUserInfo();

  /// Empties the identity and the sub-item list; keeps the UID, the version
  /// name and the maximum length.
  void Clear();
  void SetMaxLength(std::uint32_t value) { MaxLength = value; }
  void SetIdentityPrimaryField(const std::string& value) { IdentityPrimaryField = value; }
  void SetIdentitySecondaryField(const std::string& value) { IdentitySecondaryField = value; }

  /// Write and read the whole item (header included) at the stream's
  /// position. The readers stay inside the item's length and raise
  /// EDULException for a field that does not fit.
  void WriteRQ(TStream& stream) const { Write(stream, true); }
  void WriteAC(TStream& stream) const { Write(stream, false); }
  void ReadRQ(TStream& stream) { Read(stream, true); }
  void ReadAC(TStream& stream) { Read(stream, false); }

  std::string ImplementationClassUID;
  std::string ImplementationVersionName;
  /// Largest P-DATA-TF PDU body the announcing side accepts; 0 for no limit.
  std::uint32_t MaxLength = kDefaultMaxPDULength;
  std::uint8_t IdentityType = uitNone;
  std::uint8_t PositiveResponseRequested = 0;
  std::string IdentityPrimaryField;    ///< the user name
  std::string IdentitySecondaryField;  ///< the passcode
  TSubItemList SubItems;

 private:
  void Write(TStream& stream, bool request) const;
  void Read(TStream& stream, bool request);
};

/// The upper-layer codec shared by the requestor and the acceptor: writes and
/// reads whole PDUs on streams; never touches a socket. Numbers on the wire
/// are big-endian.
///
/// Two maximum lengths are kept apart: the send limit (16384, lowered by a
/// smaller non-zero limit the peer announces) bounds the P-DATA-TF PDUs this
/// side writes; the receive limit (what this side announced in its last
/// A-ASSOCIATE-RQ or -AC, 16384 before) bounds the PDVs ReadPData accepts.
class TDULCommon {
 public:
  TDULCommon() = default;
  virtual ~TDULCommon() = default;

  /// A whole A-ASSOCIATE-RQ or -AC at the stream's position. AE titles are
  /// cut to 16 characters and padded with spaces.
  void WriteAssociateRQ(const std::string& calledAE, const std::string& callingAE,
                        const TRQPresantationContextList& contexts, const TUserInfo& userInfo,
                        TStream& stream);
  void WriteAssociateAC(const std::string& calledAE, const std::string& callingAE,
                        const TACPresantationContextList& contexts, const TUserInfo& userInfo,
                        TStream& stream);
  /// Read a PDU body (what follows the 6-byte header, up to the stream's
  /// end) into the list and the user information; the AE titles of an RQ
  /// come back trimmed, those of an AC as they stand.
  void ReadAssociateRQ(TStream& stream, TRQPresantationContextList& contexts, TUserInfo& userInfo,
                       std::string& calledAE, std::string& callingAE);
  void ReadAssociateAC(TStream& stream, TACPresantationContextList& contexts, TUserInfo& userInfo,
                       std::string& calledAE, std::string& callingAE);

  /// `reasonIndex` indexes kDULReasons; another index raises EDULException.
  static void WriteAssociateRJ(std::uint8_t result, std::uint8_t source, int reasonIndex, TStream& stream);
  static void WriteAbort(std::uint8_t source, int reasonIndex, TStream& stream);
  static void WriteReleaseRQ(TStream& stream);
  static void WriteReleaseRP(TStream& stream);
  /// Reads the 4 reserved bytes of a release PDU body.
  static void ReadReleaseBody(TStream& stream);

  /// The whole message as P-DATA-TF PDUs: the command stream's content from
  /// its start, then the data set's when given, each in fragments of at most
  /// the send limit - 6 bytes, one PDU per fragment. A given data set is
  /// always sent, an empty one as one last fragment of no bytes; pass none
  /// for a command that announces no data set.
  void WriteMessagePDUs(TStream& command, TStream* dataset, TStream& output, std::uint8_t contextID) const;
  /// One P-DATA-TF PDU of at most the send limit - 12 data bytes, taken from
  /// the command stream's position or, when that has nothing left, the data
  /// set's; written at position 0 of `output`, which is left at 0. Answers
  /// true when the message is complete with this PDU; the caller stops
  /// there, since a given data set that is used up (or empty) gets one more
  /// last fragment of no bytes on every call. With neither stream holding
  /// anything and no data set given, writes nothing and answers true.
  [[nodiscard]] bool WriteNextPDU(TStream* command, TStream* dataset, TStream& output,
                                  std::uint8_t contextID) const;
  /// Reads the PDVs of one P-DATA-TF body from its position, appending the
  /// fragments to their streams and giving back their presentation context
  /// ID. Either stream may be absent: a fragment for an absent stream raises
  /// EDULException, and a last fragment ends the reading at once when the
  /// other stream is absent (the rest of the body stays unread). Answers true
  /// when every given stream is complete or saw no fragment in this body.
  bool ReadPData(TStream& body, TStream* command, TStream* dataset, std::uint8_t& contextID) const;

  /// Back to the default send limit.
  void ResetMaxLength() { maxLength_ = kDefaultMaxPDULength; }
  std::int32_t GetMaxLength() const { return maxLength_; }
  void SetMaxLength(std::int32_t value) { maxLength_ = value; }
  /// 0: no limit.
  std::uint32_t GetReceiveMaxLength() const { return receiveMaxLength_; }
  void SetReceiveMaxLength(std::uint32_t value) { receiveMaxLength_ = value; }
  std::uint16_t GetProtocolVersion() const { return protocolVersion_; }
  const std::string& GetApplicationContextName() const { return applicationContextName_; }
  /// Whether the last A-ASSOCIATE-RQ or -AC read held a user information
  /// item (the PDU requires one; a missing one is left to the caller).
  bool GetUserInfoReceived() const { return userInfoReceived_; }

 private:
  void WriteAssociateHeader(std::uint8_t type, const std::string& calledAE, const std::string& callingAE,
                            TStream& stream, std::int64_t& pduStart);
  void ReadAssociateHeader(TStream& stream, std::string& calledAE, std::string& callingAE, bool trim);
  void LowerMaxLength(std::uint32_t peerMaxLength);

  std::uint16_t protocolVersion_ = 0;
  std::string applicationContextName_{kApplicationContextName};
  std::int32_t maxLength_ = kDefaultMaxPDULength;
  std::uint32_t receiveMaxLength_ = kDefaultMaxPDULength;
  bool userInfoReceived_ = false;
};
