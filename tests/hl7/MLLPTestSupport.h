#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hl7/MLLPServer.h"

namespace mllptest {

/// An order message with MSH-10 `id`, `segments` segments in all (MSH,
/// PID, then NTE), and an OBX of `padding` bytes when not 0.
std::string Order(const std::string& id, int segments = 2, std::size_t padding = 0);
/// VT, the text, FS, CR.
std::string Framed(const std::string& text);
/// The acknowledgement a TAckServer answers for MSH-10 `id`, written by
/// THL7Writer: MSA-1 `code`, MSA-2 `id`.
std::string Ack(const std::string& code, const std::string& id);
/// MSA-2 of every acknowledgement in `text`, in order.
std::vector<std::string> AckedIDs(const std::string& text);

/// How the handlers of a TAckServer behave.
enum class THandlers { Accept, Refuse, RaiseInHeader, RaiseInMessage, NoResponse, Reply };

/// A TMLLPServer on 127.0.0.1 (a port of the system's choice) whose
/// handlers read the header and the message with THL7Reader and answer
/// with Ack: "AA" for accepted messages, "AR" for refused headers. Counts
/// the events; Reply answers every message with a fixed text.
class TAckServer {
 public:
  explicit TAckServer(THandlers handlers, int mode = 2, int timeoutMs = 10000, std::string reply = {});
  ~TAckServer();
  int Port() const { return port_; }
  TMLLPServer& Server() { return server_; }
  /// Waits until no connection is being served.
  bool WaitIdle();

  std::atomic<int> headers{0};
  std::atomic<int> messages{0};
  std::atomic<int> dones{0};
  /// Headers that were the first of their connection.
  std::atomic<int> connections{0};

 private:
  TMLLPServer server_;
  THandlers handlers_;
  std::string reply_;
  int port_ = 0;
};

}  // namespace mllptest
