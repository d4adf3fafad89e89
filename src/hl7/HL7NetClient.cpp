/*
 * Performs one request and reply exchange per call: the message is encoded, sent over the base
 * class's connection, and the answer parsed into a member that outlives the call. The MSA segment
 * decides the result. Only a negative answer is searched further, first in MSA-6 and then in
 * ERR-3, for a condition number and a text. Each call first resets the error code and both texts,
 * so they describe the latest send.
 */
#include "hl7/HL7NetClient.h"

#include <charconv>

#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "platform/Text.h"

namespace {

constexpr std::int32_t kAcknowledgmentCodeItem = 18;  // MSA-1
constexpr std::int32_t kErrorConditionItem = 23;      // MSA-6
constexpr std::int32_t kHL7ErrorCodeItem = 1813;      // ERR-3
constexpr int kFreeTextComponent = 8;                 // the 9th component of a coded element

// The text of a code as a whole number, as the acknowledgement's sender
// meant it; raises the conversion error for anything else.
int WholeNumber(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters: "20x" stops after "20" and raises instead of giving
  // 20. Empty and overflowing texts raise too.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw EHL7ConvertError("\"" + platform::LogSafeText(text) + "\" is an invalid integer");
  return value;
}

std::string ComponentText(const THL7Field& field, int index) {
  // An index past the last component gives an empty text, which WholeNumber then refuses when it
  // is the code.
  const THL7Component* component = field.GetComponent(index);
  return component ? component->GetText() : std::string();
}

}  // namespace

THL7NetClient::THL7NetClient() = default;

THL7NetClient::~THL7NetClient() = default;

int THL7NetClient::Fail(const char* text) {
  errorCode_ = mecApplicationInternalError;
  errorText_ = text;
  return 1;
}

int THL7NetClient::SendMessage(THL7Message& message, std::string_view charsetName) {
  errorCode_ = mecMessageAccepted;
  errorText_.clear();
  responseText_.clear();

  THL7Writer writer;
  std::string text;
  if (writer.Write(message, text, charsetName) != THL7Writer::kStatusOK)
    return Fail("Unable to send message. Error while writing.");
  std::string reply;
  if (!TMLLPClient::SendMessage(text, reply)) return Fail("Error while sending mllp message.");

  response_.Clear();
  THL7Reader reader;
  if (reader.Read(reply, response_) != THL7Reader::kStatusOK)
    return Fail("Error while reading response message.");
  const THL7Segment* msa = response_.FindSegment("MSA");
  const THL7Segment* err = response_.FindSegment("ERR");
  if (msa == nullptr) return Fail("HL7 MSA segment is missing.");
  const TCommonHL7FieldElement* code = msa->FindElement(kAcknowledgmentCodeItem);
  if (code == nullptr || code->RepetitionCount() == 0)
    return Fail("HL7 Acknowledgment Code field is missing.");
  // The whole field is encoded here, so "AA^x" or a repeated "AA~AA" is not taken for "AA".
  const std::string ackCode = code->GetValue();
  if (ackCode == "AA") return 0;
  if (ackCode != "AE" && ackCode != "AR") return Fail("Unknown HL7 Acknowledgment Code field value.");
  const int result = ackCode == "AE" ? 1 : 2;

  const TCommonHL7FieldElement* condition = msa->FindElement(kErrorConditionItem);
  if (condition == nullptr || condition->RepetitionCount() == 0)
    condition = err ? err->FindElement(kHL7ErrorCodeItem) : nullptr;
  if (condition != nullptr && condition->RepetitionCount() > 0) {
    const THL7Field& first = *condition->GetRepetition(0);
    const int number = WholeNumber(ComponentText(first, 0));
    // The position in the table is the enum value, so the order of its numbers must match
    // THL7MessageErrorCodes.
    for (std::size_t i = 0; i < HL7MessageErrorCodeNumbers.size(); ++i) {
      if (HL7MessageErrorCodeNumbers[i] == number) errorCode_ = static_cast<THL7MessageErrorCodes>(i);
    }
    // With "12^Some text" the number is 12 and the text comes from the second component; with "12"
    // alone the text stays empty.
    if (first.ComponentCount() > 1) {
      responseText_ = reply;
      errorText_ = ComponentText(first, 1);
    }
  } else {
    errorCode_ = mecApplicationInternalError;
    errorText_ = "HL7 Error Code field is missing.";
  }

  // The free text of ERR-3, when the partner gave one, says most.
  const TCommonHL7FieldElement* errorCode = err ? err->FindElement(kHL7ErrorCodeItem) : nullptr;
  // An ERR-3 without repetitions gives nullptr here, so no separate count check is needed.
  const THL7Field* errorField = errorCode ? errorCode->GetRepetition(0) : nullptr;
  // Needs at least nine components. A text found there replaces the one taken from the second
  // component above.
  if (errorField != nullptr && errorField->ComponentCount() > kFreeTextComponent) {
    responseText_ = reply;
    errorText_ = ComponentText(*errorField, kFreeTextComponent);
  }
  return result;
}
