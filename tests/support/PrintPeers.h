#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Background.h"

namespace testsupport {

/// Writes a dcmprscp configuration into `folder` (which must exist) that
/// names one printer, `aeTitle` on `port`, accepting the display format
/// 1,1, 12-bit images and every magnification type, with its database and
/// spool folders inside `folder`; answers the configuration file's path.
std::string WriteDcmPrintScpConfig(const std::string& folder, const std::string& aeTitle, int port);

/// DCMTK's Basic Grayscale Print Management SCP (dcmprscp) in the
/// background, dumping every DIMSE message (+d) into its output. It stores
/// each printed image box as a hardcopy grayscale image file in its
/// database folder. Ended when the object goes.
class TDcmPrintScp {
 public:
  /// Writes the configuration into `folder` and starts dcmprscp on a free
  /// port (first on `port` when above 0; on another one when that was
  /// taken); Started() tells whether it listens.
  explicit TDcmPrintScp(const std::string& folder, const std::string& aeTitle = "PRINTER", int port = 0);
  ~TDcmPrintScp();
  TDcmPrintScp(const TDcmPrintScp&) = delete;
  TDcmPrintScp& operator=(const TDcmPrintScp&) = delete;

  bool Started() const { return started_; }
  int Port() const { return port_; }
  const std::string& AETitle() const { return aeTitle_; }
  const std::string& ConfigFile() const { return configFile_; }
  /// Ends in "/".
  const std::string& DatabaseFolder() const { return databaseFolder_; }
  std::string Output() const;
  bool WaitForOutput(const std::string& text, int seconds = 20);
  /// The hardcopy grayscale image files in the database folder (one per
  /// printed image box), sorted by name.
  std::vector<std::string> StoredImages() const;

 private:
  std::string aeTitle_;
  int port_ = 0;
  std::string configFile_;
  std::string databaseFolder_;
  std::unique_ptr<TBackground> process_;
  bool started_ = false;
};

/// A scripted print SCP (tests/peers/print-scp.js on dcmjs-dimse) for the
/// answers dcmprscp never gives: chosen statuses per request and a film
/// box response without image boxes. It accepts every association and
/// context, writes each request's data set as a Part 10 file into its
/// folder and prints one line per association and per request:
///   ASSOCIATION <calling AE> <called AE> <identity type> <primary> <secondary>
///   REQUEST <n> <kind> <SOP class> <SOP instance> <file or ->
/// with n counting from 0 and kind one of get, session, box, set, action,
/// delete (session and box are the N-CREATEs of the film session and the
/// film box).
class TScriptedPrintScp {
 public:
  struct TOptions {
    /// Status per kind as four hexadecimal digits, e.g. {"action",
    /// "C602"}; other kinds answer 0000.
    std::map<std::string, std::string> Statuses;
    /// The film box response leaves out Referenced Image Box Sequence.
    bool NoImageBox = false;
    /// PEM files: serve over TLS when both are given.
    std::string KeyFile;
    std::string CertificateFile;
  };

  /// Starts the script on a free port, its files in `folder` (which must
  /// exist); Started() tells whether it listens. Needs the node peers
  /// (EnsureNodePeers).
  TScriptedPrintScp(const std::string& folder, const TOptions& options);
  /// Answers every request with success.
  explicit TScriptedPrintScp(const std::string& folder);
  ~TScriptedPrintScp();
  TScriptedPrintScp(const TScriptedPrintScp&) = delete;
  TScriptedPrintScp& operator=(const TScriptedPrintScp&) = delete;

  bool Started() const { return started_; }
  int Port() const { return port_; }
  std::string Output() const;
  bool WaitForOutput(const std::string& text, int seconds = 20);
  /// The kinds of the requests received so far, in order ("get",
  /// "session", ...).
  std::vector<std::string> RequestKinds() const;
  /// The data set file of request n, "" when it came without one.
  std::string RequestFile(int n) const;

 private:
  int port_ = 0;
  std::unique_ptr<TBackground> process_;
  bool started_ = false;
};

}  // namespace testsupport
