#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TDBInterface;
class THL7Message;
class THL7NetClient;
class THL7Segment;
struct TReceiver;

namespace services::detail {

/// A new segment of that ID with its defined fields; raises
/// ENotifyHL7Exception when the dictionary lacks the ID.
std::unique_ptr<THL7Segment> NewHL7Segment(std::string_view id);

/// Appends the MSH of an ORM^O01 message of version 2.3.1 from this
/// server's sending application and facility, stamped now, with a new
/// control ID.
void AddOrderMessageHeader(THL7Message& message, const std::string& application, const std::string& facility);

/// The message as ER7 text; false when it cannot be written.
bool EncodeHL7(THL7Message& message, std::string& text);

/// The MSH-18 value of what is sent to the receiver: the party's forced
/// character set ("extuser.forcecharacterset") by its HL7 name, else
/// "UNICODE UTF-8". Database failures give the default.
std::string ReceiverHL7Charset(TDBInterface* db, const TReceiver& receiver);

/// The outcome of one delivery: a worker status and its message.
struct THL7Delivery {
  int Status = 3;
  std::string Message;
};

/// Reads `text` (UTF-8) into a message of the delivery's own, names the
/// receiver in MSH-5 and MSH-6, and sends it converted into the character
/// set `charset` (an MSH-18 value, which MSH-18 then declares). `transaction` is named in the failure
/// text ("RAD-3"). On an accepted reply `onReply` (when given) judges the
/// client's response and answers the final delivery.
THL7Delivery DeliverHL7(const std::string& text, const TReceiver& receiver, const std::string& charset,
                        std::string_view transaction,
                        const std::function<THL7Delivery(THL7NetClient&)>& onReply = {});

}  // namespace services::detail
