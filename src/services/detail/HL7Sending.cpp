/*
 * Builds, encodes and delivers HL7 order messages. A message starts with AddOrderMessageHeader,
 * gets its further segments and becomes text in EncodeHL7; DeliverHL7 parses such a text, fills in
 * the receiver and sends it over a connection of its own. The header leaves the receiver fields
 * out, so one encoded text can go to several receivers. ReceiverHL7Charset gives the character set
 * that DeliverHL7 takes.
 */
#include "services/detail/HL7Sending.h"

#include <exception>

#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/HL7NetClient.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "platform/IDGenerator.h"
#include "platform/SqlDateTime.h"
#include "services/EventHandler.h"
#include "services/EventReceivers.h"

namespace services::detail {

namespace {

// Field positions in MSH, counted as HL7 does, with the field separator as MSH-1.
constexpr std::int32_t kSendingApplication = 3;
constexpr std::int32_t kSendingFacility = 4;
constexpr std::int32_t kReceivingApplication = 5;
constexpr std::int32_t kReceivingFacility = 6;
constexpr std::int32_t kMessageDateTime = 7;
constexpr std::int32_t kMessageType = 9;
constexpr std::int32_t kControlID = 10;
constexpr std::int32_t kProcessingID = 11;
constexpr std::int32_t kVersionID = 12;

// A field that the segment does not have is skipped without an error.
void Append(THL7Segment& segment, std::int32_t item, const std::string& value) {
  if (TCommonHL7FieldElement* element = segment.FindElement(item)) element->AddValue(value);
}

}  // namespace

// Raising on an unknown ID lets callers use the pointer without a null check.
std::unique_ptr<THL7Segment> NewHL7Segment(std::string_view id) {
  auto segment = std::make_unique<THL7Segment>();
  if (!segment->SetSegmentID(id)) throw ENotifyHL7Exception("Unknown HL7 segment " + std::string(id) + ".");
  return segment;
}

void AddOrderMessageHeader(THL7Message& message, const std::string& application,
                           const std::string& facility) {
  std::unique_ptr<THL7Segment> msh = NewHL7Segment("MSH");
  Append(*msh, kSendingApplication, application);
  Append(*msh, kSendingFacility, facility);
  Append(*msh, kMessageDateTime, DateTimeToHL7TS(platform::NowLocalDayCount()));
  // Parsed with the HL7 delimiters so that the carets split the text into the components ORM, O01
  // and ORM_O01.
  if (TCommonHL7FieldElement* type = msh->FindElement(kMessageType))
    type->ParseValue("ORM^O01^ORM_O01", '|', '^', '&', '~', '\\');
  Append(*msh, kControlID, GlobalIDGenerator().NewID());
  Append(*msh, kProcessingID, "P");
  Append(*msh, kVersionID, "2.3.1");
  message.AddSegment(std::move(msh));
}

bool EncodeHL7(THL7Message& message, std::string& text) {
  THL7Writer writer;
  text.clear();
  return writer.Write(message, text) == THL7Writer::kStatusOK;
}

std::string ReceiverHL7Charset(TDBInterface* db, const TReceiver& receiver) {
  std::string setting;
  if (db != nullptr && !receiver.ID.empty()) {
    try {
      std::unique_ptr<TBaseDataList> rows = db->GetUserSettings(receiver.ID);
      // When several rows match, the last one wins; a null result counts as no rows.
      for (int i = 0; rows && i < rows->GetCount(); ++i) {
        const TBaseDataset& row = rows->GetItem(i);
        if (row.GetItem(0).GetAsString() == "extuser" && row.GetItem(1).GetAsString() == "forcecharacterset")
          setting = row.GetItem(2).GetAsString();
      }
    } catch (const std::exception&) {
      // The message still goes out, in UTF-8, which it then declares.
    }
  }
  // Without a database, a receiver ID or a matching row the setting is still empty here, and the
  // default applies.
  return HL7CharsetForIconvName(setting);
}

THL7Delivery DeliverHL7(const std::string& text, const TReceiver& receiver, const std::string& charset,
                        std::string_view transaction,
                        const std::function<THL7Delivery(THL7NetClient&)>& onReply) {
  THL7Message message;
  THL7Reader reader;
  // Parsing and the MSH check come before the connection, so a text that fails them never reaches
  // the receiver.
  if (reader.Read(text, message) != THL7Reader::kStatusOK) return {wsFailed, "Error while reading message."};
  THL7Segment* msh = message.FindSegment("MSH");
  if (msh == nullptr) return {wsFailed, "Segment MSH not found."};
  Append(*msh, kReceivingApplication, receiver.HL7SendApplication);
  Append(*msh, kReceivingFacility, receiver.HL7SendFacility);

  THL7NetClient client;
  client.SetHost(receiver.IPAddress);
  client.SetPort(receiver.IPPort);
  // An unreachable receiver gets a status of its own, apart from a failed exchange.
  if (!client.Connect()) return {wsNoConnection, "Unable to connect. " + receiver.GetDescription()};
  const int result = client.SendMessage(message, charset);
  if (result != 0) {
    return {wsFailed, "Failed to send HL7 message (" + std::string(transaction) + "). Receiver: (" +
                          receiver.HL7SendApplication + ", " + receiver.HL7SendFacility + ", " +
                          receiver.IPAddress + ", " + receiver.IPPort + "). Message: " + client.ErrorText() +
                          ". Original Message: " + client.ResponseText() + "."};
  }
  // Calling an empty std::function would throw, hence the test. The client lives only until this
  // function returns, so onReply must not keep the reference.
  if (onReply) return onReply(client);
  return {wsDelivered, {}};
}

}  // namespace services::detail
