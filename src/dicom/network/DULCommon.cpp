/*
 * Turns associations, rejections, aborts, releases and messages into DICOM upper layer PDUs and
 * parses the received ones back. Writers emit whole PDUs, header included, while the association,
 * release and data readers start at the PDU body, after a header the caller has consumed. Nested
 * items are read through bounded readers that share one stream, so the stream position is the
 * hand-over point between them. Two limits live across calls: the one announced in our own request
 * or answer bounds incoming PDVs, and the one the peer announces lowers the size of outgoing
 * fragments. An association must therefore be written and read before messages are sent or
 * received.
 */
#include "dicom/network/DULCommon.h"

#include <algorithm>

#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/network/detail/PduIO.h"
#include "platform/Stream.h"

using dul::detail::BeginItem;
using dul::detail::CopyBytes;
using dul::detail::EndItem;
using dul::detail::PutText;
using dul::detail::PutTextItem;
using dul::detail::PutU16;
using dul::detail::PutU32;
using dul::detail::PutU8;
using dul::detail::TPduReader;

namespace {

constexpr std::uint8_t kApplicationContextItem = 0x10;
constexpr std::uint8_t kRQContextItem = 0x20;
constexpr std::uint8_t kACContextItem = 0x21;
constexpr std::uint8_t kAbstractSyntaxItem = 0x30;
constexpr std::uint8_t kTransferSyntaxItem = 0x40;
constexpr std::uint8_t kUserInfoItem = 0x50;
constexpr std::uint8_t kMaxLengthItem = 0x51;
constexpr std::uint8_t kImplementationClassItem = 0x52;
constexpr std::uint8_t kRoleSelectionItem = 0x54;
constexpr std::uint8_t kImplementationVersionItem = 0x55;
constexpr std::uint8_t kUserIdentityItem = 0x58;

// Type, reserved byte and 16-bit length. Readers step back by this much when an item belongs to
// somebody else.
constexpr std::int64_t kItemHeaderSize = 4;
// Six bytes of PDU header, then four of PDV length, one of context ID and one of control.
constexpr std::int64_t kPDataHeaderSize = 12;  // PDU header and PDV item header

// Leading and trailing spaces, zero bytes and control bytes go; peers pad AE
// titles and UIDs either way.
std::string TrimControl(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
  // trimmed as if they were control bytes.
  auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  auto first = std::find_if(text.begin(), text.end(), keep);
  // Searching backwards and taking base() gives the position just after the last kept character,
  // so inner spaces survive: "  MY AE " becomes "MY AE". When nothing is kept, first is end() and
  // last is begin(), and the result is empty.
  auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

// AE title fields are 16 bytes, space-padded.
std::string AETitleField(const std::string& title) {
  std::string field = title.substr(0, 16);
  field.resize(16, ' ');
  return field;
}

// Callers pass an index into kDULReasons, not the code that goes on the wire. An index outside the
// table throws, and since the callers evaluate this as an argument, nothing has been written by
// then.
std::uint8_t ReasonValue(int reasonIndex) {
  if (reasonIndex < 0 || reasonIndex >= static_cast<int>(kDULReasons.size())) {
    throw EDULException("Unknown reason index.");
  }
  return kDULReasons[static_cast<std::size_t>(reasonIndex)].value;
}

// Rejection, abort and both release PDUs share this form: a 6-byte header with body length 4, then
// the four body bytes, 10 bytes in all.
void WriteShortPDU(TStream& stream, std::uint8_t type, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                   std::uint8_t b4) {
  const std::uint8_t pdu[10] = {type, 0, 0, 0, 0, 4, b1, b2, b3, b4};
  stream.WriteBuffer(pdu, sizeof pdu);
}

// Reads a sub-item header and its text, checked against the item's end.
std::string ReadTextSubItem(TPduReader& item) {
  // The type byte is read but not checked; callers rely on the position of the sub-item alone.
  item.U8();
  item.U8();
  std::uint16_t length = item.U16();
  return item.Text(length);
}

// Bytes of the P-DATA-TF PDUs that carry `size` bytes in fragments of
// `fragment` bytes, the last one padded to even length.
std::int64_t PDataBytes(std::int64_t size, std::int64_t fragment) {
  // Nothing is counted for an empty part, so the caller adds the header of an empty data set
  // itself.
  if (size <= 0) return 0;
  // Rounds up. For 9 bytes in fragments of 4 there are 3 PDUs, the last with 1 byte: 9 + 3 * 12 +
  // 1 pad byte = 46. This must stay in step with what WriteFragmentPDU writes.
  std::int64_t count = (size + fragment - 1) / fragment;
  std::int64_t last = size - (count - 1) * fragment;
  return size + count * kPDataHeaderSize + (last & 1);
}

// pdvLength counts the context ID, the control byte and the data with its padding, but not its own
// four bytes. The PDU length adds those: 100 data bytes give a PDV length of 102, a PDU length of
// 106 and 112 bytes on the wire.
void WritePDataHeader(TStream& output, std::uint32_t pdvLength, std::uint8_t contextID,
                      std::uint8_t control) {
  std::uint32_t pduLength = pdvLength + 4;
  const std::uint8_t header[kPDataHeaderSize] = {ptPDataTF,
                                                 0,
                                                 static_cast<std::uint8_t>(pduLength >> 24),
                                                 static_cast<std::uint8_t>(pduLength >> 16),
                                                 static_cast<std::uint8_t>(pduLength >> 8),
                                                 static_cast<std::uint8_t>(pduLength),
                                                 static_cast<std::uint8_t>(pdvLength >> 24),
                                                 static_cast<std::uint8_t>(pdvLength >> 16),
                                                 static_cast<std::uint8_t>(pdvLength >> 8),
                                                 static_cast<std::uint8_t>(pdvLength),
                                                 contextID,
                                                 control};
  output.WriteBuffer(header, sizeof header);
}

// One P-DATA-TF PDU with one PDV of `count` bytes from the source's position.
void WriteFragmentPDU(TStream& source, std::int64_t count, bool isCommand, bool isLast, TStream& output,
                      std::uint8_t contextID) {
  // Padding is left to the last fragment because a zero byte in the middle would become part of
  // the joined data.
  bool pad = isLast && (count & 1);
  // Bit 0 marks a command and bit 1 the last fragment: 1 and 3 for command fragments, 0 and 2 for
  // data set fragments. ReadPData decodes the same bits.
  std::uint8_t control = static_cast<std::uint8_t>((isCommand ? 1 : 0) | (isLast ? 2 : 0));
  WritePDataHeader(output, static_cast<std::uint32_t>(count + 2 + (pad ? 1 : 0)), contextID, control);
  CopyBytes(source, output, count);
  if (pad) PutU8(output, 0);
}

// Sends the source from its beginning wherever it stood, unlike WriteNextPDU, which goes on from
// the current position. A size of 0 writes no PDU at all.
void WriteFragments(TStream& source, std::int64_t size, bool isCommand, std::int64_t fragment,
                    TStream& output, std::uint8_t contextID) {
  source.SetPosition(0);
  for (std::int64_t left = size; left > 0;) {
    std::int64_t count = std::min(fragment, left);
    left -= count;
    WriteFragmentPDU(source, count, isCommand, left == 0, output, contextID);
  }
}

// Parses the body of one proposed context; the stream stands just after the item header. IDs are
// taken as the peer sent them.
std::unique_ptr<TRQPresantationContext> ReadRQContext(TStream& stream, std::int64_t itemEnd) {
  TPduReader item(stream, itemEnd);
  auto context = std::make_unique<TRQPresantationContext>();
  context->ID = item.U8();
  item.Skip(3);
  // The first sub-item is the abstract syntax, whatever its type says.
  context->AbstractSyntax = TrimControl(ReadTextSubItem(item));
  while (item.Left() > 0) {
    std::uint8_t type = item.U8();
    item.U8();
    std::uint16_t length = item.U16();
    // A sub-item of another type ends the context. Its header is put back and the stream stays
    // there, so the loop in ReadAssociateRQ reads it as an item of its own and throws if the type
    // is not one it knows.
    if (type != kTransferSyntaxItem) {
      item.PutBack(kItemHeaderSize);
      break;
    }
    context->TransferSyntaxes.push_back(TrimControl(item.Text(length)));
  }
  return context;
}

std::unique_ptr<TACPresantationContext> ReadACContext(TStream& stream, std::int64_t itemEnd) {
  TPduReader item(stream, itemEnd);
  auto context = std::make_unique<TACPresantationContext>();
  context->ID = item.U8();
  item.U8();
  context->Result = item.U8();
  item.U8();
  // The transfer syntax is read for accepted contexts only, since it has no meaning for a rejected
  // one. Unlike in a request, the text does not go through TrimControl.
  if (context->Result == pcrAcceptance) context->TransferSyntax = ReadTextSubItem(item);
  // Whatever a rejected context still carries is skipped here, so the caller continues at the next
  // item.
  item.MoveTo(itemEnd);
  return context;
}

}  // namespace

// ---------------------------------------------------------------------------
// Presentation contexts

void TRQPresantationContext::AddTransferSyntaxes(bool isStorageClass, int flagIndex) {
  // Replaces the list rather than adding to it. Contexts that are not storage get the three
  // uncompressed syntaxes, implicit little endian first; storage contexts get the registry entries
  // whose capability bit is set.
  TransferSyntaxes.clear();
  if (!isStorageClass) {
    TransferSyntaxes = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
    return;
  }
  // The index is a bit number in a 32-bit mask, and shifting by 32 or more would be undefined. A
  // storage context with an index out of range ends up with no transfer syntax.
  if (flagIndex < 0 || flagIndex > 31) return;
  // The global qualifier is needed: inside this class the plain name means the member list.
  const TTransferSyntaxList& registry = ::TransferSyntaxes();
  for (std::size_t i = 0; i < registry.GetCount(); ++i) {
    const TTransferSyntaxObject& syntax = registry.GetItem(i);
    // Index 3, for example, tests mask 8. Entries without a UID cannot be proposed and are left
    // out.
    if (!syntax.UID.empty() && (syntax.Capabilities & (1u << flagIndex)))
      TransferSyntaxes.push_back(syntax.UID);
  }
}

std::uint8_t TRQPresantationContextList::Add(const std::string& abstractSyntax, int flagIndex) {
  auto context = std::make_unique<TRQPresantationContext>(abstractSyntax);
  context->AddTransferSyntaxes(StorageSOPClasses().Contains(abstractSyntax), flagIndex);
  return AddContext(std::move(context));
}

std::uint8_t TRQPresantationContextList::AddContext(std::unique_ptr<TRQPresantationContext> context) {
  // ID 0 means "not assigned yet". Assigned IDs run 1, 3, 5 and so on, because DICOM requires odd
  // ones, and an 8-bit counter has room for 128 of them up to 255. An ID set by the caller is kept
  // and does not move the counter.
  if (context->ID == 0) {
    context->ID = nextID_;
    nextID_ = static_cast<std::uint8_t>(nextID_ + 2);
  }
  std::uint8_t id = context->ID;
  items_.push_back(std::move(context));
  return id;
}

// Keeps the ID as it is, even 0, and leaves the counter alone. Parsed requests come in this way,
// as the answer has to refer to the peer's own IDs.
void TRQPresantationContextList::Append(std::unique_ptr<TRQPresantationContext> context) {
  items_.push_back(std::move(context));
}

void TRQPresantationContextList::Clear() {
  items_.clear();
  nextID_ = 1;
}

// Gives the first match, or nullptr. The list keeps ownership, so the pointer is good only until
// the context is removed.
const TRQPresantationContext* TRQPresantationContextList::FindByID(std::uint8_t id) const {
  for (const auto& item : items_) {
    if (item->ID == id) return item.get();
  }
  return nullptr;
}

const TACPresantationContext* TACPresantationContextList::FindByID(std::uint8_t id) const {
  for (const auto& item : items_) {
    if (item->ID == id) return item.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sub-items

void TRoleSubItem::WriteToStream(TStream& stream) const {
  std::int64_t start = BeginItem(stream, ItemType, false);
  // The UID carries its own 16-bit length inside the item because the two role bytes follow it.
  PutU16(stream, static_cast<std::uint16_t>(SOPClassUID.size()));
  PutText(stream, SOPClassUID);
  PutU8(stream, SCURole ? 1 : 0);
  PutU8(stream, SCPRole ? 1 : 0);
  EndItem(stream, start, false);
}

void TRoleSubItem::ReadFromStream(TStream& stream, std::uint16_t length) {
  // The length from the item header bounds the reader, so a wrong inner UID length is checked
  // against this sub-item and not against the whole PDU.
  TPduReader item(stream, stream.GetPosition() + length);
  SOPClassUID = item.Text(item.U16());
  SCURole = item.U8() != 0;
  SCPRole = item.U8() != 0;
}

void TExtendedNegotiationSubItem::WriteToStream(TStream& stream) const {
  std::int64_t start = BeginItem(stream, ItemType, false);
  PutU16(stream, static_cast<std::uint16_t>(SOPClassUID.size()));
  PutText(stream, SOPClassUID);
  PutU8(stream, First ? 1 : 0);
  PutU8(stream, Second ? 1 : 0);
  EndItem(stream, start, false);
}

void TExtendedNegotiationSubItem::ReadFromStream(TStream& stream, std::uint16_t length) {
  TPduReader item(stream, stream.GetPosition() + length);
  SOPClassUID = item.Text(item.U16());
  First = item.U8() != 0;
  Second = item.U8() != 0;
}

void TSubItemList::AddRoleSelection(const std::string& sopClassUID, bool scuRole, bool scpRole) {
  items_.push_back(std::make_unique<TRoleSubItem>(sopClassUID, scuRole, scpRole));
}

void TSubItemList::AddExtendedNegotiation(const std::string& sopClassUID, bool first, bool second) {
  items_.push_back(std::make_unique<TExtendedNegotiationSubItem>(sopClassUID, first, second));
}

// ---------------------------------------------------------------------------
// User information

TUserInfo::TUserInfo()
    : ImplementationClassUID(kImplementationClassUID),
      ImplementationVersionName(kImplementationVersionName) {}

// Resets identity and sub-items but keeps MaxLength and the implementation class and version, so
// an object that has read a peer's values still holds them afterwards.
void TUserInfo::Clear() {
  IdentityType = uitNone;
  PositiveResponseRequested = 0;
  IdentityPrimaryField.clear();
  IdentitySecondaryField.clear();
  SubItems.Clear();
}

// Writes the whole user information item, header included. Items nest: the start from BeginItem is
// handed to the matching EndItem once the content is written, so inner items must be ended before
// outer ones.
void TUserInfo::Write(TStream& stream, bool request) const {
  std::int64_t start = BeginItem(stream, kUserInfoItem, false);

  std::int64_t maxLength = BeginItem(stream, kMaxLengthItem, false);
  PutU32(stream, MaxLength);
  EndItem(stream, maxLength, false);

  PutTextItem(stream, kImplementationClassItem, ImplementationClassUID);
  for (std::size_t i = 0; i < SubItems.GetCount(); ++i) SubItems.GetItem(i).WriteToStream(stream);
  PutTextItem(stream, kImplementationVersionItem, ImplementationVersionName);

  // The identity goes out in requests only; an answer leaves it out even when the fields are
  // filled.
  if (request && IdentityType != uitNone) {
    std::int64_t identity = BeginItem(stream, kUserIdentityItem, false);
    PutU8(stream, IdentityType);
    // The byte asking for a positive response follows from the identity type, 1 for Kerberos and
    // SAML and 0 otherwise. The PositiveResponseRequested field is not consulted.
    PutU8(stream, IdentityType == uitKerberos || IdentityType == uitSAML ? 1 : 0);
    // The primary field is always present on the wire; for Kerberos and SAML
    // it carries whatever the caller put there (the ticket or assertion).
    PutU16(stream, static_cast<std::uint16_t>(IdentityPrimaryField.size()));
    PutText(stream, IdentityPrimaryField);
    if (IdentityType == uitUserNameAndPasscode) {
      PutU16(stream, static_cast<std::uint16_t>(IdentitySecondaryField.size()));
      PutText(stream, IdentitySecondaryField);
    } else {
      // The secondary length is present for the other types too, as zero, because the reader
      // expects both fields.
      PutU16(stream, 0);
    }
    EndItem(stream, identity, false);
  }
  EndItem(stream, start, false);
}

// Starts at the item's own header, which is why the association readers step back before the call.
// Fields whose sub-item is absent keep their former values, and role selections are added to the
// ones already in SubItems.
void TUserInfo::Read(TStream& stream, bool request) {
  TPduReader outer(stream, stream.GetSize());
  outer.U8();
  outer.U8();
  std::uint16_t length = outer.U16();
  outer.Need(length);
  TPduReader item(stream, outer.Position() + length);

  while (item.Left() > 0) {
    std::uint8_t type = item.U8();
    item.U8();
    std::uint16_t subLength = item.U16();
    // A type outside the user information range ends the item early. The header is put back so
    // that the association reader sees it as a top-level item.
    if (type < 0x51 || type > 0x5F) {
      item.PutBack(kItemHeaderSize);
      return;
    }
    item.Need(subLength);
    std::int64_t subEnd = item.Position() + subLength;
    TPduReader sub(stream, subEnd);
    switch (type) {
      case kMaxLengthItem:
        MaxLength = sub.U32();
        break;
      case kImplementationClassItem:
        ImplementationClassUID = sub.Text(subLength);
        break;
      case kImplementationVersionItem:
        ImplementationVersionName = sub.Text(subLength);
        break;
      case kRoleSelectionItem: {
        auto role = std::make_unique<TRoleSubItem>();
        role->ReadFromStream(stream, subLength);
        SubItems.Add(std::move(role));
        break;
      }
      case kUserIdentityItem:
        // In an answer the identity item is left unread and skipped by the MoveTo below.
        if (request) {
          IdentityType = sub.U8();
          PositiveResponseRequested = sub.U8();
          std::string primary = sub.Text(sub.U16());
          std::string secondary = sub.Text(sub.U16());
          // Kerberos tickets and SAML assertions are read past and dropped.
          if (IdentityType == uitUserName || IdentityType == uitUserNameAndPasscode) {
            IdentityPrimaryField = std::move(primary);
          }
          if (IdentityType == uitUserNameAndPasscode) IdentitySecondaryField = std::move(secondary);
        }
        break;
      default:
        break;  // asynchronous operations window, extended negotiation and the rest
    }
    // Moving to the computed end keeps the loop aligned whatever a case consumed, which also
    // covers unknown types and sub-items with extra bytes.
    item.MoveTo(subEnd);
  }
}

// ---------------------------------------------------------------------------
// TDULCommon

void TDULCommon::WriteAssociateHeader(std::uint8_t type, const std::string& calledAE,
                                      const std::string& callingAE, TStream& stream, std::int64_t& pduStart) {
  // The caller passes pduStart to EndItem after the last item. Up to the application context the
  // body has a fixed 68 bytes: 2 + 2 + 16 + 16 + 32.
  pduStart = BeginItem(stream, type, true);
  PutU16(stream, 1);  // protocol version
  PutU16(stream, 0);
  PutText(stream, AETitleField(calledAE));
  PutText(stream, AETitleField(callingAE));
  static constexpr std::uint8_t kReserved[32] = {};
  stream.WriteBuffer(kReserved, sizeof kReserved);
  PutTextItem(stream, kApplicationContextItem, kApplicationContextName);
}

void TDULCommon::WriteAssociateRQ(const std::string& calledAE, const std::string& callingAE,
                                  const TRQPresantationContextList& contexts, const TUserInfo& userInfo,
                                  TStream& stream) {
  std::int64_t pduStart;
  WriteAssociateHeader(ptAssociateRQ, calledAE, callingAE, stream, pduStart);
  for (std::size_t i = 0; i < contexts.GetCount(); ++i) {
    const TRQPresantationContext& context = contexts.GetItem(i);
    std::int64_t item = BeginItem(stream, kRQContextItem, false);
    const std::uint8_t head[4] = {context.ID, 0, 0, 0};
    stream.WriteBuffer(head, sizeof head);
    PutTextItem(stream, kAbstractSyntaxItem, context.AbstractSyntax);
    for (const std::string& syntax : context.TransferSyntaxes)
      PutTextItem(stream, kTransferSyntaxItem, syntax);
    EndItem(stream, item, false);
  }
  userInfo.WriteRQ(stream);
  EndItem(stream, pduStart, true);
  // What we announce here is what ReadPData enforces on incoming PDVs, with 0 meaning no limit.
  receiveMaxLength_ = userInfo.MaxLength;
}

void TDULCommon::WriteAssociateAC(const std::string& calledAE, const std::string& callingAE,
                                  const TACPresantationContextList& contexts, const TUserInfo& userInfo,
                                  TStream& stream) {
  std::int64_t pduStart;
  WriteAssociateHeader(ptAssociateAC, calledAE, callingAE, stream, pduStart);
  for (std::size_t i = 0; i < contexts.GetCount(); ++i) {
    const TACPresantationContext& context = contexts.GetItem(i);
    std::int64_t item = BeginItem(stream, kACContextItem, false);
    const std::uint8_t head[4] = {context.ID, 0, context.Result, 0};
    stream.WriteBuffer(head, sizeof head);
    // ReadACContext mirrors this choice: a context with any other result has just its four leading
    // bytes.
    if (context.Result == pcrAcceptance) PutTextItem(stream, kTransferSyntaxItem, context.TransferSyntax);
    EndItem(stream, item, false);
  }
  userInfo.WriteAC(stream);
  EndItem(stream, pduStart, true);
  receiveMaxLength_ = userInfo.MaxLength;
}

void TDULCommon::ReadAssociateHeader(TStream& stream, std::string& calledAE, std::string& callingAE,
                                     bool trim) {
  TPduReader pdu(stream, stream.GetSize());
  // Only bit 0, which stands for protocol version 1, is kept; other bits the peer sets are
  // ignored.
  protocolVersion_ = pdu.U16() & 1;
  pdu.U16();
  calledAE = pdu.Text(16);
  callingAE = pdu.Text(16);
  pdu.Skip(32);
  if (trim) {
    calledAE = TrimControl(calledAE);
    callingAE = TrimControl(callingAE);
  }
}

void TDULCommon::ReadAssociateRQ(TStream& stream, TRQPresantationContextList& contexts, TUserInfo& userInfo,
                                 std::string& calledAE, std::string& callingAE) {
  ReadAssociateHeader(stream, calledAE, callingAE, true);
  // Cleared before the loop so that it tells about this PDU and not an earlier one.
  userInfoReceived_ = false;
  TPduReader pdu(stream, stream.GetSize());
  while (pdu.Left() > 0) {
    std::uint8_t type = pdu.U8();
    pdu.U8();
    std::uint16_t length = pdu.U16();
    pdu.Need(length);
    std::int64_t itemEnd = pdu.Position() + length;
    switch (type) {
      case kApplicationContextItem:
        applicationContextName_ = pdu.Text(length);
        break;
      case kRQContextItem:
        contexts.Append(ReadRQContext(stream, itemEnd));
        break;
      case kUserInfoItem:
        // The user information reader parses the item header itself, so the four bytes just read
        // are given back.
        pdu.PutBack(kItemHeaderSize);
        userInfo.ReadRQ(stream);
        userInfoReceived_ = true;
        break;
      default:
        throw EDULException("Unexpected item type.");
    }
  }
  // Runs after all items are read, so the order of items does not matter. Without a maximum length
  // item the value already in userInfo is used.
  LowerMaxLength(userInfo.MaxLength);
}

void TDULCommon::ReadAssociateAC(TStream& stream, TACPresantationContextList& contexts, TUserInfo& userInfo,
                                 std::string& calledAE, std::string& callingAE) {
  ReadAssociateHeader(stream, calledAE, callingAE, false);
  userInfoReceived_ = false;
  TPduReader pdu(stream, stream.GetSize());
  while (pdu.Left() > 0) {
    std::uint8_t type = pdu.U8();
    pdu.U8();
    std::uint16_t length = pdu.U16();
    pdu.Need(length);
    std::int64_t itemEnd = pdu.Position() + length;
    switch (type) {
      case kApplicationContextItem:
        applicationContextName_ = pdu.Text(length);
        break;
      case kACContextItem:
        contexts.Add(ReadACContext(stream, itemEnd));
        break;
      case kUserInfoItem:
        pdu.PutBack(kItemHeaderSize);
        userInfo.ReadAC(stream);
        userInfoReceived_ = true;
        break;
      default:
        throw EDULException("Unexpected item type.");
    }
  }
  LowerMaxLength(userInfo.MaxLength);
}

void TDULCommon::LowerMaxLength(std::uint32_t peerMaxLength) {
  // Compared unsigned: a huge announced value must not turn negative.
  if (peerMaxLength != 0 && peerMaxLength < static_cast<std::uint32_t>(maxLength_)) {
    maxLength_ = static_cast<std::int32_t>(peerMaxLength);
  }
}

void TDULCommon::WriteAssociateRJ(std::uint8_t result, std::uint8_t source, int reasonIndex,
                                  TStream& stream) {
  WriteShortPDU(stream, ptAssociateRJ, 0, result, source, ReasonValue(reasonIndex));
}

void TDULCommon::WriteAbort(std::uint8_t source, int reasonIndex, TStream& stream) {
  WriteShortPDU(stream, ptAbort, 0, 0, source, ReasonValue(reasonIndex));
}

void TDULCommon::WriteReleaseRQ(TStream& stream) { WriteShortPDU(stream, ptReleaseRQ, 0, 0, 0, 0); }

void TDULCommon::WriteReleaseRP(TStream& stream) { WriteShortPDU(stream, ptReleaseRP, 0, 0, 0, 0); }

void TDULCommon::ReadReleaseBody(TStream& stream) {
  TPduReader body(stream, stream.GetSize());
  body.Skip(4);
}

// Writes a complete message from the output's current position, command first. The fragment leaves
// 6 bytes for PDV length, context ID and control: a limit of 16384 gives 16378 data bytes and a
// PDU length of exactly 16384.
void TDULCommon::WriteMessagePDUs(TStream& command, TStream* dataset, TStream& output,
                                  std::uint8_t contextID) const {
  // A peer announcing a limit of 6 bytes or less leaves no room for data;
  // one byte per PDU still makes progress.
  std::int64_t fragment = std::max<std::int64_t>(1, std::int64_t{maxLength_} - 6);
  std::int64_t commandSize = command.GetSize();
  std::int64_t datasetSize = dataset ? dataset->GetSize() : 0;
  // A data set the command announces goes out even when it is empty, as one
  // last fragment of no bytes: the peer waits for it otherwise.
  const bool emptyDataset = dataset && datasetSize == 0;
  // With fragments of 16378, a command of 100 bytes takes 112 and a data set of 20000 takes 20000
  // + 2 * 12 = 20024, so 20136 bytes are reserved. The stream is only ever grown here.
  std::int64_t end = output.GetPosition() + PDataBytes(commandSize, fragment) +
                     PDataBytes(datasetSize, fragment) + (emptyDataset ? kPDataHeaderSize : 0);
  if (output.GetSize() < end) output.SetSize(end);  // one allocation for the whole message
  WriteFragments(command, commandSize, true, fragment, output, contextID);
  // WriteFragments would write nothing for size 0, hence the direct call. A nullptr data set adds
  // no PDU.
  if (emptyDataset) {
    WriteFragmentPDU(*dataset, 0, false, true, output, contextID);
  } else if (dataset) {
    WriteFragments(*dataset, datasetSize, false, fragment, output, contextID);
  }
}

// Writes one PDU per call at the start of output and returns true once the message is complete.
// The positions of command and data set are the only progress kept, so the caller must not move
// them between calls and must stop at true: a further call with a data set would write another
// empty last fragment.
bool TDULCommon::WriteNextPDU(TStream* command, TStream* dataset, TStream& output,
                              std::uint8_t contextID) const {
  output.SetPosition(0);
  // Takes off the full 12 header bytes, so the whole PDU fits the limit, not just its length
  // field: 16384 gives 16372 data bytes.
  std::int64_t fragment = std::max<std::int64_t>(1, std::int64_t{maxLength_} - 12);
  if (command && command->GetPosition() < command->GetSize()) {
    std::int64_t left = command->GetSize() - command->GetPosition();
    std::int64_t count = std::min(fragment, left);
    WriteFragmentPDU(*command, count, true, count == left, output, contextID);
    output.SetPosition(0);
    // With a data set to follow, even the last command fragment returns false, and the next call
    // moves on to the data set.
    return count == left && !dataset;
  }
  // The command is used up and there is no data set, so this call writes nothing.
  if (!dataset) return true;
  // An empty data set still gets its last fragment, of no bytes.
  std::int64_t left = std::max<std::int64_t>(0, dataset->GetSize() - dataset->GetPosition());
  std::int64_t count = std::min(fragment, left);
  WriteFragmentPDU(*dataset, count, false, count == left, output, contextID);
  output.SetPosition(0);
  return count == left;
}

// Appends the fragments of one P-DATA-TF body to the targets; nullptr marks a part that is not
// expected. True means that each part seen in this body also ended in it, so the caller still has
// to learn from the command whether a data set follows.
bool TDULCommon::ReadPData(TStream& body, TStream* command, TStream* dataset, std::uint8_t& contextID) const {
  TPduReader pdu(body, body.GetSize());
  bool commandSeen = false, commandDone = false, datasetSeen = false, datasetDone = false;
  while (pdu.Left() > 0) {
    std::uint32_t length = pdu.U32();
    if (receiveMaxLength_ != 0 && length > receiveMaxLength_) throw EDULException("PDV size is too big");
    // Context ID and control byte take two bytes; anything shorter would make the unsigned length
    // - 2 below wrap to a huge count.
    if (length < 2) throw EDULException("Stream too short.");
    pdu.Need(length);
    // Overwritten by each PDV, so the caller gets the ID of the last one read.
    contextID = pdu.U8();
    std::uint8_t control = pdu.U8();
    if (control > 3) throw EDULException("Unknown PDV message control header");
    bool isCommand = control & 1;
    bool isLast = control & 2;
    TStream* target = isCommand ? command : dataset;
    // The caller collects the other part of the message just now.
    if (!target)
      throw EDULException(isCommand ? "Unexpected command fragment." : "Unexpected data set fragment.");
    CopyBytes(body, *target, length - 2);
    if (isCommand) {
      commandSeen = true;
      commandDone = commandDone || isLast;
      // With only the command wanted, reading stops at its last fragment. A data set fragment
      // behind it in the same body stays unread instead of raising the exception above.
      if (isLast && !dataset) break;
    } else {
      datasetSeen = true;
      datasetDone = datasetDone || isLast;
      if (isLast && !command) break;
    }
  }
  // A part that did not appear does not hold up the result. A body with command fragments but no
  // last one gives false, and the caller reads the next PDU.
  return (!commandSeen || commandDone) && (!datasetSeen || datasetDone);
}
