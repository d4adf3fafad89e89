#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/network/DULCommon.h"
#include "dicom/network/DicomMessage.h"
#include "support/Shell.h"

namespace dimsetest {

using testsupport::Shell;
using testsupport::TRun;

/// A Part 10 file made by dump2dcm in explicit VR little endian: a CT image
/// with `pixelBytes` bytes of pseudo-random 16-bit pixel data (frames of
/// 64 x 64), the given instance UID, under `dir`. Answers its path.
std::string MakeCTFile(const std::string& dir, const std::string& name, const std::string& instanceUID,
                       std::size_t pixelBytes);
/// The data set bytes of a Part 10 file: what follows the meta header.
std::string DatasetBytes(const std::string& fileBytes);

/// A PDU read by the raw client.
struct TPdu {
  int type = -1;  ///< -1: the connection ended; -2: nothing within the time-out
  std::string body;
};

/// A loopback client that writes and reads raw PDUs.
class TRawClient {
 public:
  explicit TRawClient(int port);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  TPdu Read(int timeoutMs = 10000);
  /// True when the server closes the connection within the time-out
  /// (whatever PDUs come first are read past).
  bool SeesEof(int timeoutMs = 10000);
  /// Bytes that can be read now without blocking.
  int Waiting();
  /// Closes the connection; the server sees its end.
  void Close();

  /// Sends an A-ASSOCIATE-RQ proposing `contexts` and answers the reply PDU.
  TPdu Associate(const TRQPresantationContextList& contexts, std::uint32_t maxLength = 16384,
                 const std::string& calledAE = "ARCHIVE", const std::string& callingAE = "RAWCLIENT");
  /// The answer contexts of an A-ASSOCIATE-AC body.
  static TACPresantationContextList AnswerContexts(const std::string& acBody, TUserInfo* userInfo = nullptr);

  /// Sends a whole message (command set, optional data set) on a context.
  void SendMessage(const TDicomMessage& command, const std::string& dataset, std::uint8_t contextID);
  /// Reads P-DATA-TF PDUs until one whole message arrived; false when the
  /// connection ended or another PDU came (its type is left in `other`).
  bool ReceiveMessage(TDicomMessage& command, std::string& dataset, int* other = nullptr);

 private:
  int fd_ = -1;
  TDULCommon codec_;
};

/// A proposed context list from (abstract syntax, transfer syntaxes).
TRQPresantationContextList Contexts(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& proposals);

/// One P-DATA-TF PDU holding one PDV.
std::string PData(std::uint8_t contextID, std::uint8_t control, const std::string& fragment);
/// The encoded command set of a message.
std::string CommandBytes(const TDicomMessage& message);

inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kVerification = "1.2.840.10008.1.1";
inline constexpr const char* kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";

}  // namespace dimsetest
