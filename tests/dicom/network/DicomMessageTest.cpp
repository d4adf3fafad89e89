// Command-set coding: which elements each command carries and in what
// order, how each element decodes, and the status table both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dicom/data/DicomDataset.h"
#include "dicom/network/DicomMessage.h"
#include "dicom/network/DimseStatus.h"
#include "platform/Stream.h"

namespace {

// One data element cut out of an encoded command set, with the tag as 0xGGGGEEEE and the value as
// raw bytes. Padding and byte order are left as they were on the wire, so tests read numbers
// through Le16 or Le32 and compare strings with their padding.
struct TElement {
  std::uint32_t tag;
  std::string value;
};

// Runs from the highest byte down, shifting earlier bytes up, so the byte at `at` ends lowest. The
// cast to unsigned char stops a byte such as 0xFF from being sign-extended over the others. The
// caller must make sure four bytes exist from `at`.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Reads the first two bytes, low byte first, and ignores the rest. The value must hold at least
// two bytes.
std::uint16_t Le16(const std::string& value) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(value[0]) |
                                    static_cast<unsigned char>(value[1]) << 8);
}

// The elements of an implicit VR little endian stream, in stream order.
std::vector<TElement> Elements(const std::string& bytes) {
  std::vector<TElement> out;
  // Each round needs a full header of 4 tag bytes and 4 length bytes; a shorter tail ends the loop
  // without an element.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint32_t tag = Le32(bytes, at);
    // Le32 leaves the group in the low half because it comes first in the stream. Bytes 10 00 20
    // 00 read as 0x00200010, and swapping the halves gives 0x00100020.
    tag = (tag & 0xFFFF) << 16 | tag >> 16;  // group, then element on the wire
    std::uint32_t length = Le32(bytes, at + 4);
    out.push_back({tag, bytes.substr(at + 8, length)});
    at += 8 + length;
  }
  return out;
}

// Uses a new stream for each call and copies the bytes out before that stream is destroyed.
// Exceptions from SaveToStream pass through, which the refusal tests rely on.
std::string Encode(const TDicomMessage& message) {
  TMemoryStream stream;
  message.SaveToStream(stream);
  return std::string(stream.View());
}

// One row of the command table. setUp receives a default-constructed message, and tags lists the
// expected elements in stream order, beginning with the group length 0x0000.
struct TEncodingCase {
  std::string name;
  std::function<void(TDicomMessage&)> setUp;
  std::vector<std::uint32_t> tags;
};

// Fills in both the affected and the requested class UID on purpose: the tags that come out then
// show which of the two a command writes. C-ECHO-RQ gives 0x0002, N-GET-RQ gives 0x0003. The
// affected instance UID stays unset, so cases that need it set it themselves.
TDicomMessage Request(std::uint32_t command) {
  TDicomMessage m;
  m.SetCommand(command);
  m.SetMessageID(7);
  m.SetAffectedSOPClassUID("1.2.3");
  m.SetRequestedSOPClassUID("1.2.4");
  m.SetRequestedSOPInstanceUID("1.2.4.5");
  return m;
}

TEST(DicomMessageTest, EveryCommandCarriesItsElementsInTagOrder) {
  // Tags are compared as whole vectors, so a missing, extra or misplaced element fails the case.
  // Neighbouring rows often differ in one setter, to show whether an element depends on the
  // command alone or also on its value.
  const std::vector<TEncodingCase> cases = {
      {"C-ECHO-RQ",
       [](TDicomMessage& m) { m = Request(dcCEchoRQ); },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0800}},
      {"C-ECHO-RSP",
       [](TDicomMessage& m) { m.SetCommand(dcCEchoRSP), m.SetAffectedSOPClassUID("1.2.840.10008.1.1"); },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"C-STORE-RQ",
       [](TDicomMessage& m) { m = Request(dcCStoreRQ); },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0700, 0x0800, 0x1000}},
      {"C-STORE-RQ of a move",
       [](TDicomMessage& m) {
         m = Request(dcCStoreRQ);
         m.SetAffectedSOPInstanceUID("1.2.3.4");
         // The two originator fields bring in 0x1030 and 0x1031; the plain C-STORE-RQ above leaves
         // both out.
         m.SetMoveOriginatorAETitle("MOVER");
         m.SetMoveOriginatorMessageID(9);
       },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0700, 0x0800, 0x1000, 0x1030, 0x1031}},
      {"C-STORE-RSP without instance",
       [](TDicomMessage& m) { m.SetCommand(dcCStoreRSP), m.SetAffectedSOPClassUID("1.2.3"); },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"C-STORE-RSP with instance",
       [](TDicomMessage& m) {
         m.SetCommand(dcCStoreRSP);
         m.SetAffectedSOPClassUID("1.2.3");
         // In a store response 0x1000 appears only once an instance UID is set, whereas the
         // C-STORE-RQ row expects it even though Request sets none.
         m.SetAffectedSOPInstanceUID("1.2.3.4");
       },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}},
      {"C-GET-RQ",
       [](TDicomMessage& m) { m = Request(dcCGetRQ); },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0700, 0x0800}},
      {"C-GET-RSP with zero counts",
       [](TDicomMessage& m) { m.SetCommand(dcCGetRSP), m.SetAffectedSOPClassUID("1.2.3"); },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1020, 0x1021, 0x1022, 0x1023}},
      {"C-FIND-RQ",
       [](TDicomMessage& m) { m = Request(dcCFindRQ); },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0700, 0x0800}},
      {"C-FIND-RSP carries no counts",
       [](TDicomMessage& m) {
         m.SetCommand(dcCFindRSP);
         m.SetAffectedSOPClassUID("1.2.3");
         // The count of 4 must not reach the stream. Sub-operation counts follow the command, not
         // their value: C-GET-RSP writes all four even when they are zero, C-FIND-RSP writes none.
         m.SetNumberOfCompletedSubOperations(4);
       },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"C-FIND-RSP without class",
       [](TDicomMessage& m) { m.SetCommand(dcCFindRSP); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"C-MOVE-RQ",
       [](TDicomMessage& m) {
         m = Request(dcCMoveRQ);
         // The destination becomes 0x0600, which has to land between the message ID 0x0110 and the
         // priority 0x0700.
         m.SetMoveDestination("DEST");
       },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0600, 0x0700, 0x0800}},
      {"C-MOVE-RSP",
       [](TDicomMessage& m) { m.SetCommand(dcCMoveRSP); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900, 0x1020, 0x1021, 0x1022, 0x1023}},
      {"N-EVENT-REPORT-RQ",
       [](TDicomMessage& m) {
         // No event type is set here, yet 0x1002 is expected: the request writes it even at 0,
         // while the response below drops it at 0.
         m = Request(dcNEventReportRQ);
         m.SetAffectedSOPInstanceUID("1.2.3.4");
       },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0800, 0x1000, 0x1002}},
      {"N-EVENT-REPORT-RSP with event type 0",
       [](TDicomMessage& m) { m.SetCommand(dcNEventReportRSP), m.SetAffectedSOPClassUID("1.2.3"); },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"N-EVENT-REPORT-RSP with event type",
       [](TDicomMessage& m) {
         // No class UID is set, so 0x0002 is absent while the instance and the event type still
         // appear.
         m.SetCommand(dcNEventReportRSP);
         m.SetAffectedSOPInstanceUID("1.2.3.4");
         m.SetEventTypeID(2);
       },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000, 0x1002}},
      {"N-GET-RQ with attribute list",
       [](TDicomMessage& m) {
         m = Request(dcNGetRQ);
         // The count sizes the list and must come first, because an index outside it throws
         // EListError. With entries the list adds 0x1005; the next case has an empty list and no
         // such element.
         m.SetAttributeIdentifierCount(2);
         m.SetAttributeIdentifier(0, 0x00100010);
         m.SetAttributeIdentifier(1, 0x00100020);
       },
       {0x0000, 0x0003, 0x0100, 0x0110, 0x0800, 0x1001, 0x1005}},
      {"N-GET-RQ without list",
       [](TDicomMessage& m) { m = Request(dcNGetRQ); },
       {0x0000, 0x0003, 0x0100, 0x0110, 0x0800, 0x1001}},
      {"N-GET-RSP",
       [](TDicomMessage& m) {
         m.SetCommand(dcNGetRSP);
         m.SetAffectedSOPClassUID("1.2.3");
         m.SetAffectedSOPInstanceUID("1.2.3.4");
       },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}},
      {"N-SET-RQ",
       [](TDicomMessage& m) { m = Request(dcNSetRQ); },
       {0x0000, 0x0003, 0x0100, 0x0110, 0x0800, 0x1001}},
      {"N-SET-RSP",
       [](TDicomMessage& m) { m.SetCommand(dcNSetRSP), m.SetAffectedSOPInstanceUID("1.2"); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}},
      {"N-ACTION-RQ",
       [](TDicomMessage& m) { m = Request(dcNActionRQ); },
       {0x0000, 0x0003, 0x0100, 0x0110, 0x0800, 0x1001, 0x1008}},
      {"N-ACTION-RSP with action type 0",
       [](TDicomMessage& m) { m.SetCommand(dcNActionRSP); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900}},
      {"N-ACTION-RSP with action type",
       [](TDicomMessage& m) { m.SetCommand(dcNActionRSP), m.SetActionTypeID(1); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900, 0x1008}},
      {"N-CREATE-RQ without instance",
       [](TDicomMessage& m) { m = Request(dcNCreateRQ); },
       {0x0000, 0x0002, 0x0100, 0x0110, 0x0800}},
      {"N-CREATE-RSP",
       [](TDicomMessage& m) {
         m.SetCommand(dcNCreateRSP);
         m.SetAffectedSOPClassUID("1.2.3");
         m.SetAffectedSOPInstanceUID("1.2.3.4");
       },
       {0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}},
      {"N-DELETE-RQ",
       [](TDicomMessage& m) { m = Request(dcNDeleteRQ); },
       {0x0000, 0x0003, 0x0100, 0x0110, 0x0800, 0x1001}},
      {"N-DELETE-RSP",
       [](TDicomMessage& m) { m.SetCommand(dcNDeleteRSP), m.SetAffectedSOPInstanceUID("1.2"); },
       {0x0000, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}},
      {"C-CANCEL-RQ needs no message ID",
       [](TDicomMessage& m) { m.SetCommand(dcCCancelRQ); },
       {0x0000, 0x0100, 0x0120, 0x0800}},
  };
  for (const TEncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new message for each case keeps fields set by one row from leaking into the next.
    TDicomMessage message;
    c.setUp(message);
    const std::string bytes = Encode(message);
    std::vector<std::uint32_t> tags;
    for (const TElement& e : Elements(bytes)) tags.push_back(e.tag);
    EXPECT_EQ(tags, c.tags);
    // The group length counts everything after itself.
    ASSERT_FALSE(bytes.empty());
    // The group length element itself takes 12 bytes, 8 of header and 4 of value. For the echo in
    // EncodedValues, the UID element is 8 + 18 = 26 bytes and three 16-bit elements are 10 each,
    // so the length is 56 in a stream of 68 bytes.
    EXPECT_EQ(Le32(Elements(bytes)[0].value, 0), bytes.size() - 12);
  }
}

TEST(DicomMessageTest, EncodedValues) {
  TDicomMessage echo;
  echo.SetCommand(dcCEchoRQ);
  echo.SetMessageID(5);
  echo.SetAffectedSOPClassUID("1.2.840.10008.1.1");
  std::vector<TElement> e = Elements(Encode(echo));
  // An ASSERT, since the lines below index up to e[4] and must not run on a shorter vector.
  ASSERT_EQ(e.size(), 5u);
  // The explicit length of 18 keeps the trailing zero, which a plain literal conversion would
  // drop: the UID has 17 characters and is padded to an even length.
  EXPECT_EQ(e[1].value, std::string("1.2.840.10008.1.1\0", 18));  // UI padded with a zero byte
  EXPECT_EQ(Le16(e[2].value), 0x0030);
  EXPECT_EQ(Le16(e[3].value), 5);
  // The message was never told about a data set, so this is the default: 0x0101, no data set
  // follows.
  EXPECT_EQ(Le16(e[4].value), 0x0101);

  struct TPriorityCase {
    std::uint32_t priority;
    std::uint16_t wire;
  };
  // Wire numbers do not rise with urgency: medium is 0, high is 1, low is 2.
  // PriorityAndDataSetType checks the same mapping in the other direction.
  for (TPriorityCase c : {TPriorityCase{dpLow, 2}, {dpMedium, 0}, {dpHigh, 1}}) {
    TDicomMessage store = Request(dcCStoreRQ);
    store.SetPriority(c.priority);
    store.SetNoDataSet(false);
    std::vector<TElement> s = Elements(Encode(store));
    // In a store request the priority is the fifth element, after length, class, command and
    // message ID, and the data set type is the sixth.
    EXPECT_EQ(Le16(s[4].value), c.wire);
    EXPECT_EQ(Le16(s[5].value), 0xFFFF);  // a data set follows
  }

  TDicomMessage response;
  response.SetCommand(dcCStoreRSP);
  response.SetStatus(DSCSTOREDuplicateSOPInstance);
  // back() is the status only because no instance UID is set; with one, 0x1000 would follow
  // 0x0900.
  EXPECT_EQ(Le16(Elements(Encode(response)).back().value), 0xA705);
}

TEST(DicomMessageTest, EncodingRefusesIncompleteCommands) {
  TDicomMessage notSet;
  try {
    Encode(notSet);
    // FAIL records the failure and returns from the test, so it is not caught by the handler
    // below.
    FAIL() << "no exception";
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Command filed not set.");
  }
  // A find request with its message ID left unset is refused. Responses and C-CANCEL-RQ encode
  // without that ID, as the command table shows.
  TDicomMessage noID;
  noID.SetCommand(dcCFindRQ);
  try {
    Encode(noID);
    FAIL() << "no exception";
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Wrong message id.");
  }
}

// A command set assembled element by element, decoded into a message.
class DecodeTest : public ::testing::Test {
 protected:
  // The element stays in dataset_; the reference is for adding values right away and must not be
  // used after dataset_.Clear().
  TDataElement& Add(std::uint32_t tag) { return *dataset_.AddNewElement(tag); }
  // Decodes into a new message, so a field without an element shows its default. A test about
  // keeping earlier values has to call Decode on its own message.
  TDicomMessage Decoded() {
    TDicomMessage m;
    m.Decode(dataset_);
    return m;
  }
  // GoogleTest builds a new fixture for each test, but loops within one test must clear this
  // themselves.
  TDicomDataset dataset_;
};

// Most fields get a distinct value, so a decoder that stores one element in another's field is
// caught.
TEST_F(DecodeTest, EveryElement) {
  Add(0x00000100).AddInteger(0x0021);
  Add(0x00000002).AddString("1.2.3");
  Add(0x00000003).AddString("1.2.4");
  Add(0x00000110).AddInteger(11);
  Add(0x00000120).AddInteger(12);
  Add(0x00000600).AddString("DEST");
  Add(0x00000700).AddInteger(1);
  Add(0x00000800).AddInteger(0x0001);
  Add(0x00000900).AddInteger(0xFF01);
  Add(0x00000901).AddInteger(0x00100010);
  // Appends a second value to the existing element instead of adding another with the same tag.
  // Both values must come out, in this order, in OffendingElement().
  dataset_.FindElement(0x00000901)->AddInteger(0x00100020);
  Add(0x00000902).AddString("bad value");
  Add(0x00000903).AddInteger(3);
  Add(0x00001000).AddString("1.2.3.4");
  Add(0x00001001).AddString("1.2.4.5");
  Add(0x00001002).AddInteger(6);
  Add(0x00001005).AddInteger(0x00080020);
  Add(0x00001008).AddInteger(8);
  Add(0x00001020).AddInteger(20);
  Add(0x00001021).AddInteger(21);
  Add(0x00001022).AddInteger(22);
  Add(0x00001023).AddInteger(23);
  Add(0x00001030).AddString("ORIGIN");
  Add(0x00001031).AddInteger(31);
  TDicomMessage m = Decoded();
  EXPECT_EQ(m.Command(), dcCMoveRQ);
  EXPECT_EQ(m.AffectedSOPClassUID(), "1.2.3");
  EXPECT_EQ(m.RequestedSOPClassUID(), "1.2.4");
  EXPECT_EQ(m.MessageID(), 11);
  EXPECT_EQ(m.MessageIDBeingRespondedTo(), 12);
  EXPECT_EQ(m.MoveDestination(), "DEST");
  EXPECT_EQ(m.Priority(), dpHigh);
  // The element held 0x0001; anything other than 0x0101 means that a data set follows.
  EXPECT_FALSE(m.NoDataSet());
  EXPECT_EQ(m.Status(), DSPendingWarn);
  EXPECT_EQ(m.OffendingElement(), (std::vector<std::uint32_t>{0x00100010, 0x00100020}));
  EXPECT_EQ(m.ErrorComment(), "bad value");
  EXPECT_EQ(m.ErrorID(), 3);
  EXPECT_EQ(m.AffectedSOPInstanceUID(), "1.2.3.4");
  EXPECT_EQ(m.RequestedSOPInstanceUID(), "1.2.4.5");
  EXPECT_EQ(m.EventTypeID(), 6);
  EXPECT_EQ(m.AttributeIdentifierList(), std::vector<std::uint32_t>{0x00080020});
  EXPECT_EQ(m.ActionTypeID(), 8);
  EXPECT_EQ(m.NumberOfRemainingSubOperations(), 20);
  EXPECT_EQ(m.NumberOfCompletedSubOperations(), 21);
  EXPECT_EQ(m.NumberOfFailedSubOperations(), 22);
  EXPECT_EQ(m.NumberOfWarningSubOperations(), 23);
  EXPECT_EQ(m.MoveOriginatorAETitle(), "ORIGIN");
  EXPECT_EQ(m.MoveOriginatorMessageID(), 31);
}

TEST_F(DecodeTest, MissingOrEmptyElementsLeaveFieldsAlone) {
  Add(0x00000002);  // present without value
  TDicomMessage m;
  m.SetAffectedSOPClassUID("kept");
  m.SetMessageID(4);
  // Decode does not reset the message first. An absent element, or one without a value, leaves the
  // field as it was, so a reused message keeps old values unless Clear is called.
  m.Decode(dataset_);
  EXPECT_EQ(m.AffectedSOPClassUID(), "kept");
  EXPECT_EQ(m.MessageID(), 4);
  // A missing command element raises no error, unlike an unsupported command code.
  EXPECT_EQ(m.Command(), dcNotSet);
  EXPECT_TRUE(m.NoDataSet());
}

TEST_F(DecodeTest, PriorityAndDataSetType) {
  struct TCase {
    std::int64_t wire;
    std::uint32_t priority;
  };
  // The last row covers a number outside the defined range: 7 falls back to medium instead of
  // failing.
  for (TCase c : {TCase{0, dpMedium}, {1, dpHigh}, {2, dpLow}, {7, dpMedium}}) {
    // Without this the priority element of the previous round would still be in the dataset.
    dataset_.Clear();
    Add(0x00000700).AddInteger(c.wire);
    EXPECT_EQ(Decoded().Priority(), c.priority) << c.wire;
  }
  // Only 0x0101 stands for no data set. Its neighbour 0x0102 and even 0x0000 count as a data set
  // being present.
  for (std::int64_t type : {0x0101, 0x0000, 0x0102, 0xFEFE}) {
    dataset_.Clear();
    Add(0x00000800).AddInteger(type);
    EXPECT_EQ(Decoded().NoDataSet(), type == 0x0101) << type;
  }
}

TEST_F(DecodeTest, CommandFields) {
  // The bound includes dcNotSet, so the command constants must run without gaps from 0 up to it,
  // and each must have its own field code for the way back.
  for (std::uint32_t index = 0; index <= dcNotSet; ++index) {
    dataset_.Clear();
    Add(0x00000100).AddInteger(TDicomMessage::CommandField(index));
    EXPECT_EQ(Decoded().Command(), index);
  }
  dataset_.Clear();
  // A code outside the command table throws, and the text shows it as four hexadecimal digits.
  Add(0x00000100).AddInteger(0x0040);
  try {
    Decoded();
    FAIL() << "no exception";
  } catch (const EDMException& e) {
    EXPECT_STREQ(e.what(), "Unsupported dimse command field found: 0040");
  }
}

TEST(DicomMessageTest, NotSetCommandDecodesButDoesNotEncode) {
  TDicomDataset dataset;
  // A command field of 0 is accepted when reading and gives dcNotSet, which SaveToStream then
  // refuses.
  dataset.AddNewElement(0x00000100)->AddInteger(0);
  TDicomMessage m;
  m.Decode(dataset);
  EXPECT_EQ(m.Command(), dcNotSet);
  EXPECT_THROW(Encode(m), EDMException);
}

TEST(DicomMessageTest, StreamRoundTrip) {
  TDicomMessage sent = Request(dcNGetRQ);
  sent.SetAttributeIdentifierCount(1);
  sent.SetAttributeIdentifier(0, 0x00100010);
  TMemoryStream stream;
  sent.SaveToStream(stream);
  // Writing leaves the position behind the last byte, so the stream must be rewound before it can
  // be read.
  stream.SetPosition(0);
  TDicomMessage read;
  read.LoadFromStream(stream);
  EXPECT_EQ(read.Command(), dcNGetRQ);
  EXPECT_EQ(read.MessageID(), 7);
  EXPECT_EQ(read.RequestedSOPClassUID(), "1.2.4");
  EXPECT_EQ(read.RequestedSOPInstanceUID(), "1.2.4.5");
  EXPECT_EQ(read.AttributeIdentifierList(), std::vector<std::uint32_t>{0x00100010});
}

TEST(DicomMessageTest, BrokenCommandSetIsRefused) {
  // A header announcing more bytes than follow.
  std::string bytes("\x00\x00\x00\x01\x40\x00\x00\x00\x30\x00", 10);
  // The length field reads 0x40, which is 64 bytes, but only two follow. The explicit size of 10
  // above keeps the zero bytes in the string.
  TMemoryStream stream(bytes);
  TDicomMessage m;
  EXPECT_THROW(m.LoadFromStream(stream), EDMException);
}

TEST(DicomMessageTest, ClearRestoresDefaults) {
  TDicomMessage m = Request(dcCMoveRQ);
  // A new message has NoDataSet true, so false is the value that proves Clear resets it. The other
  // setters likewise move their fields away from the defaults checked below.
  m.SetNoDataSet(false);
  m.SetPriority(dpHigh);
  m.SetStatus(DSCancel);
  m.SetErrorID(4);
  m.SetNumberOfFailedSubOperations(3);
  m.SetAttributeIdentifierCount(3);
  m.Clear();
  EXPECT_EQ(m.Command(), dcNotSet);
  EXPECT_TRUE(m.NoDataSet());
  EXPECT_EQ(m.Priority(), dpMedium);
  EXPECT_EQ(m.Status(), DSSuccess);
  EXPECT_EQ(m.ErrorID(), 0);
  EXPECT_EQ(m.NumberOfFailedSubOperations(), 0);
  EXPECT_EQ(m.AttributeIdentifierCount(), 0);
  EXPECT_TRUE(m.AffectedSOPClassUID().empty());
}

TEST(DicomMessageTest, AttributeListBounds) {
  TDicomMessage m;
  m.SetAttributeIdentifierCount(1);
  // Growing the list fills new entries with 0.
  EXPECT_EQ(m.AttributeIdentifier(0), 0u);
  try {
    // With a count of 1 the only valid index is 0, so 1 is the first one past the end. The
    // exception text carries the rejected index.
    m.AttributeIdentifier(1);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index (1) out of bounds");
  }
  // The index is signed, and the setter has to reject negative values as well.
  EXPECT_THROW(m.SetAttributeIdentifier(-1, 5), EListError);
}

// ---------------------------------------------------------------------------
// Status table

TEST(DimseStatusTest, EveryValueRoundTripsThroughItsCode) {
  // Relies on the enumerators running from 0 to kDimseStatusCount - 1 without gaps. It also forces
  // every code to be unique: if two statuses shared one, the lookup could return only one of them
  // and the other would fail.
  for (int i = 0; i < kDimseStatusCount; ++i) {
    auto status = static_cast<TDimseStatus>(i);
    // Starts as false so that the check below proves the lookup set it.
    bool known = false;
    EXPECT_EQ(DimseStatusFromCode(DimseStatusCode(status), &known), status) << i;
    EXPECT_TRUE(known);
    EXPECT_FALSE(DimseStatusText(status).empty()) << i;
  }
}

TEST(DimseStatusTest, ValuesCallersUseByNumber) {
  struct TCase {
    int index;
    std::uint16_t code;
    std::string text;
  };
  // Pins positions as well as codes. Inserting an enumerator in the middle shifts the later ones
  // and breaks these rows. Rows 22 and 45 both concern duplicate instances but keep separate
  // codes, 0x0111 and 0xA705.
  const std::vector<TCase> cases = {
      {0, 0x0000, "Success"},
      {1, 0xA700, "Failure - Refused: Out of Resources"},
      {3, 0xFE00, "Cancel - Terminated due to Cancel request"},
      {4, 0xFF00, "Pending"},
      {9, 0xB000, "Warning - Sub-operations Complete \xE2\x80\x93 One or more Failures"},
      {10, 0xC000, "Failure - Unable to process"},
      {22, 0x0111, "Failure - Duplicate SOP instance"},
      {25, 0x0106, "Failure - Invalid attribute value"},
      {45, 0xA705, "Failure - CStore Duplicate SOP instance"},
  };
  for (const TCase& c : cases) {
    auto status = static_cast<TDimseStatus>(c.index);
    EXPECT_EQ(DimseStatusCode(status), c.code) << c.index;
    EXPECT_EQ(DimseStatusText(status), c.text) << c.index;
  }
  // The typographic characters are stored as UTF-8.
  EXPECT_NE(DimseStatusText(DSPendingWarn).find("continuing \xE2\x80\x93 Warning"), std::string_view::npos);
  EXPECT_NE(DimseStatusText(DSGPSPSAlreadyInProgressState).find("\xE2\x80\x9CIN PROGRESS\xE2\x80\x9D"),
            std::string_view::npos);
  // The last index is therefore 45, and adding a status means changing this number too.
  EXPECT_EQ(kDimseStatusCount, 46);
}

TEST(DimseStatusTest, UnknownPeerCodesMapByClass) {
  struct TCase {
    std::uint16_t code;
    TDimseStatus status;
  };
  // Codes missing from the table still get a status: the 0xB0xx ones shown become a warning and
  // the remaining ones, apart from 0x0001, a general failure. Note 0xFF02, which becomes a failure
  // although 0xFF00 and 0xFF01 mean pending.
  const std::vector<TCase> cases = {
      {0x0001, DSAttributeFistError},                        // warning: optional attributes
      {0xB007, DSWarningSubOperationsCompleteWithFailures},  // warning: data coerced
      {0xB006, DSWarningSubOperationsCompleteWithFailures},
      {0xA7FF, DSFailureUnableToProcess},
      {0xA900 + 1, DSFailureUnableToProcess},
      {0xC123, DSFailureUnableToProcess},
      {0x0124, DSFailureUnableToProcess},
      {0xFF02, DSFailureUnableToProcess},
  };
  for (const TCase& c : cases) {
    // Starts as true, so the false expected below must come from the lookup.
    bool known = true;
    EXPECT_EQ(DimseStatusFromCode(c.code, &known), c.status) << std::hex << c.code;
    EXPECT_FALSE(known);
  }
  // Decoding keeps the raw code for logs and never fails on it.
  TDicomDataset dataset;
  dataset.AddNewElement(0x00000900)->AddInteger(0xB007);
  TDicomMessage m;
  m.Decode(dataset);
  EXPECT_EQ(m.Status(), DSWarningSubOperationsCompleteWithFailures);
  // 0xB006 and 0xB007 map to the same status, so only StatusCode() can still tell which one the
  // peer sent.
  EXPECT_EQ(m.StatusCode(), 0xB007);
}

}  // namespace
