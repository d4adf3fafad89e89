#pragma once

#include <string>

#include "hl7/HL7DataDic.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/MLLPClient.h"

/// Sends a THL7Message to an HL7 partner and reads its acknowledgement:
/// 0 accepted ("AA"), 1 an application error ("AE") or any failure, 2
/// rejected ("AR"). ErrorCode, ErrorText, ResponseText and Response tell
/// the details. Failures before an acknowledgement code could be read are
/// 1 with mecApplicationInternalError and one of the texts "Unable to send
/// message. Error while writing.", "Error while sending mllp message.",
/// "Error while reading response message.", "HL7 MSA segment is missing."
/// or "HL7 Acknowledgment Code field is missing.".
class THL7NetClient : public TMLLPClient {
 public:
  THL7NetClient();
  ~THL7NetClient() override;

  using TMLLPClient::SendMessage;
  /// Writes the message (converted into the MSH-18 character set
  /// `charsetName`, which MSH-18 then names; none: no conversion), sends it
  /// and reads the reply into Response. Raises EHL7ConvertError only when
  /// the error condition code of a negative acknowledgement is no whole
  /// number.
  [[nodiscard]] int SendMessage(THL7Message& message, std::string_view charsetName = {});

  THL7MessageErrorCodes ErrorCode() const { return errorCode_; }
  const std::string& ErrorText() const { return errorText_; }
  /// The reply, kept when error details were taken from it.
  const std::string& ResponseText() const { return responseText_; }
  /// The parsed reply; valid until the next send or the client goes.
  const THL7Message& Response() const { return response_; }

 private:
  int Fail(const char* text);

  THL7MessageErrorCodes errorCode_ = mecMessageAccepted;
  std::string errorText_;
  std::string responseText_;
  THL7Message response_;
};
