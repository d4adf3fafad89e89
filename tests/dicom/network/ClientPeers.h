#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicom/network/DULCommon.h"
#include "platform/ChildProcess.h"
#include "platform/Socket.h"
#include "support/Background.h"
#include "support/TempDir.h"

namespace clienttest {

/// storescp on a free port, writing received files to `dir`, AE "SINK".
class TStoreSCP {
 public:
  TStoreSCP(const std::string& dir, const std::vector<std::string>& extraArgs = {});
  int Port() const { return port_; }
  /// The files received so far.
  std::vector<std::string> Files() const;

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<TChildProcess> process_;  // ended when the object goes
};

/// TLS files made once per test program: a CA and a server certificate it
/// issued for 127.0.0.1 and localhost, and a second CA with a server
/// certificate of its own.
class TClientTlsMaterial {
 public:
  static const TClientTlsMaterial& Get();
  std::string File(const std::string& name) const { return dir_.Path() + name; }

 private:
  TClientTlsMaterial();
  testsupport::TTempDir dir_;
};

/// One raw PDU read by a scripted peer; type -1 when the connection ended.
struct TRawPdu {
  int type = -1;
  std::string body;
};

/// A scripted acceptor: accepts one connection on a loopback port and runs
/// the script on it in a thread of its own.
class TScriptedPeer {
 public:
  using TScript = std::function<void(TTCPBlockSocket& socket)>;
  explicit TScriptedPeer(TScript script);
  ~TScriptedPeer();
  int Port() const { return port_; }

 private:
  TTCPBlockSocket listen_;
  int port_ = 0;
  std::thread thread_;
};

TRawPdu ReadPdu(TTCPBlockSocket& socket);
/// Reads an A-ASSOCIATE-RQ and answers an AC accepting every context with
/// its first transfer syntax (or rejecting all when `rejectAll`), the
/// given maximum length, and no context items at all when `noContexts`.
/// Answers the request's contexts.
TRQPresantationContextList AcceptAssociation(TTCPBlockSocket& socket, std::uint32_t maxLength = 16384,
                                             bool rejectAll = false, bool noContexts = false);
/// Reads P-DATA-TF PDUs until a whole message arrived; the command and
/// data set bytes and the sizes of the PDUs seen.
struct TRawMessage {
  std::string command;
  std::string dataset;
  std::uint8_t contextID = 0;
  std::vector<std::size_t> pduSizes;
};
TRawMessage ReadMessage(TTCPBlockSocket& socket);
/// One P-DATA-TF PDU with a PDV per (control, bytes) pair.
std::string PDataPdu(std::uint8_t contextID, const std::vector<std::pair<std::uint8_t, std::string>>& pdvs);
void Send(TTCPBlockSocket& socket, const std::string& bytes);
/// Answers a release request when one comes.
void AnswerRelease(TTCPBlockSocket& socket);

}  // namespace clienttest
