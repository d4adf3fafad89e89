#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "dicom/network/DicomServer.h"
#include "support/Background.h"

namespace servicetest {

/// An in-process storage peer "SINK" on a loopback port: counts stored
/// objects and the most associations open at once.
class TStoreSink {
 public:
  TStoreSink();
  ~TStoreSink();
  int Port() const { return port_; }
  int Stored();
  int MaxActive();

 private:
  TDicomServer server_;
  int port_ = 0;
  std::mutex mutex_;  // guards the counts
  int stored_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
};

/// A running control with the node SCU at 127.0.0.1 whose role reads the
/// whole archive, writes to it and to the RIS.
class TServiceFixture : public controltest::TControlFixture {
 public:
  TServiceFixture();
  const std::string& NodeID() const { return nodeID_; }
  /// Sets an "extuser" option of the node SCU (for its next association).
  void SetNodeOption(const std::string& name, const std::string& value);
  /// A DCMTK tool from SCU to ARCHIVE with the arguments.
  controltest::TRun Tool(const std::string& tool, const std::string& args);
  /// Runs the N-service requests (a JSON list) from SCU over one
  /// association with the npm peer nservice-scu.js; the peer's output.
  std::string NService(const std::string& requestsJson);
  /// Registers an active destination node at 127.0.0.1 and the port.
  bool AddDestination(const std::string& aeTitle, int port);
  /// Rows of ACCESSLIST with the submodule.
  int AccessRows(const std::string& subModule);

 private:
  std::string nodeID_;
};

}  // namespace servicetest
