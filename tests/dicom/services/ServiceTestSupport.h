#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "dicom/network/DicomServer.h"
#include "platform/ChildProcess.h"

namespace servicetest {

/// A free loopback port (bound once and let go).
int FreePort();
/// Waits until something accepts connections on the loopback port.
bool WaitForListener(int port, int seconds = 20);

/// A program run in the background through the shell, its output in a
/// file; ended (SIGTERM to its group, then waited for) when the object
/// goes.
class TBackground {
 public:
  TBackground(const std::string& command, const std::string& outputFile);
  ~TBackground();
  /// Waits until the output holds `text` or the process ended.
  bool WaitForOutput(const std::string& text, int seconds = 20);
  std::string Output() const;

 private:
  std::unique_ptr<TChildProcess> child_;
  std::string outputFile_;
};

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
  /// Registers an active destination node at 127.0.0.1 and the port.
  bool AddDestination(const std::string& aeTitle, int port);
  /// Rows of ACCESSLIST with the submodule.
  int AccessRows(const std::string& subModule);

 private:
  std::string nodeID_;
};

}  // namespace servicetest
