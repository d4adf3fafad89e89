#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"

/// Errors of the configuration store: a file that is not well-formed XML or
/// has another root element than "CONFIG", a file that cannot be read, and a
/// write-out that fails.
VR_DECLARE_EXCEPTION(EConfigError, Exception);

/// The configuration store: one XML document whose values are
/// attributes addressed by slash paths ("Dicom/AETitle" is the attribute
/// AETitle of the element Dicom under the root element CONFIG), bound to at
/// most one file, with a modified mark.
///
/// Every operation holds one lock for its whole length, so the store may be
/// used from any thread. Reads never touch the file; the file is written only
/// by Save, by the destructor and by SetFileName with another name (which
/// first writes pending changes to the file bound so far). A write-out writes
/// a temporary file in the same folder, syncs it and renames it over the old
/// file; the file has mode 0600 (it holds DB/Password and SMTP/Password).
///
/// Typed reads answer the key's default when the file does not hold the key:
/// text attributes answer their text (a present empty attribute reads as the
/// empty text); integers (32-bit, decimal, optional sign) answer the default
/// for an empty text, a text that is not an integer or one beyond 32 bits;
/// booleans read "true"/"false" in any letter case, anything else gives the
/// default, and are written "True"/"False"; floats are written with exactly
/// three decimals and a point ("14.500"), and read -1.0 when missing or not a
/// finite number written with a point (never the locale).
class TSettings {
 public:
  /// Binds the store to the default per-machine file, DefaultConfigFileName(),
  /// and reads it when it exists. A default file that cannot be read or is
  /// not a configuration does not raise: the store is then empty and bound to
  /// no file (so that file is never written).
  TSettings();
  /// Binds the store to `fileName` as SetFileName does (the empty name: an
  /// empty document bound to no file); raises as SetFileName does.
  explicit TSettings(const std::string& fileName);
  /// Writes pending changes to the bound file (as Save); a failure of that
  /// write-out is swallowed.
  virtual ~TSettings();
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // --- Binding and writing -------------------------------------------------

  /// Binds the store to the file. A name equal to the bound one does nothing
  /// (the file is not read again). Any other name first writes pending
  /// changes to the file bound so far (raising, with nothing changed, when
  /// that fails), then reads the new file when it exists, else starts an
  /// empty document with its root element. The empty name leaves an empty
  /// document bound to no file.
  /// A file that is not well-formed raises EConfigError with the reader's
  /// error; one with another root element raises EConfigError "XML file has
  /// wrong root element name"; a file that cannot be read raises EConfigError.
  /// After such a failure the store keeps the document and the binding it had
  /// before the call (its pending changes were just written out), and the
  /// failed file is left untouched.
  void SetFileName(const std::string& fileName);
  /// The bound file name (empty when unbound).
  std::string GetFileName() const;
  /// When the document is marked modified and a file is bound, writes the
  /// whole document to that file (temporary file, fsync, rename, mode 0600)
  /// and clears the mark; otherwise does nothing. A failed write-out raises
  /// EConfigError and keeps the mark and the values.
  void Save();
  /// Whether the document holds changes not yet written.
  bool GetModified() const;

  /// Sets the text of the attribute at a slash path ("Dicom/AETitle"),
  /// creating missing elements as the typed setters do; for values taken
  /// over whole, such as the configuration part of a restored backup.
  void SetValue(const std::string& path, const std::string& value);

  // --- Attributes of the root element ---------------------------------------

  std::string GetDataDir() const;  // "/data"
  void SetDataDir(const std::string& value);
  bool GetAutoAddUsers() const;  // false
  void SetAutoAddUsers(bool value);
  std::string GetLoggingType() const;  // "system"
  int GetLogRotateCount() const;       // 3
  /// "Debug" (any letter case) keeps Debug lines in the log; any other
  /// value ("Info" in the shipped configuration) leaves them out.
  std::string GetLogLevel() const;  // "Debug"

  // --- Importer ---------------------------------------------------------------

  std::string GetImporterPath() const;  // ""
  void SetImporterPath(const std::string& value);
  bool GetImporterStoreFailed() const;  // false
  void SetImporterStoreFailed(bool value);

  // --- DB ---------------------------------------------------------------------

  std::string GetDBDatabase() const;  // "rorivavore.vav"
  void SetDBDatabase(const std::string& value);
  /// "" (the default) means the embedded engine; a host name selects a
  /// Firebird server.
  std::string GetDBHost() const;  // ""
  void SetDBHost(const std::string& value);
  std::string GetDBUser() const;  // "SYSDBA"
  void SetDBUser(const std::string& value);
  std::string GetDBPassword() const;  // "plovdiqux"
  void SetDBPassword(const std::string& value);

  // --- DB/Replication (no write operations) -----------------------------------

  std::string GetReplicationBind() const;                // "0.0.0.0"
  std::string GetReplicationPort() const;                // "6598"
  bool GetReplicationSSLEnable() const;                  // false
  std::string GetReplicationSSLCertificateFile() const;  // ""
  std::string GetReplicationSSLPrivateKeyFile() const;   // ""
  int GetReplicationSecureCommitCount() const;           // 1
  int GetReplicationMaintenanceInterval() const;         // 60 (minutes)
  std::string GetReplicationPeers() const;               // "" ("host:port;host:port")
  std::string GetReplicationSSLCAFile() const;           // ""

  // --- Dicom ------------------------------------------------------------------

  std::string GetDicomAETitle() const;  // "VideRivoza"
  void SetDicomAETitle(const std::string& value);
  std::string GetDicomAETitle2() const;  // "Server"
  void SetDicomAETitle2(const std::string& value);
  bool GetDicomAcceptDuplicatedInstances() const;  // false
  void SetDicomAcceptDuplicatedInstances(bool value);
  bool GetDicomCompress() const;  // false
  void SetDicomCompress(bool value);
  bool GetDicomFastStorage() const;  // false
  void SetDicomFastStorage(bool value);
  bool GetDicomInsertDates() const;  // false
  void SetDicomInsertDates(bool value);
  bool GetDicomTestPatientsNameAndBirthdate() const;  // false
  void SetDicomTestPatientsNameAndBirthdate(bool value);
  bool GetDicomUseNewestAsMPPSSetWorkaround() const;  // false
  /// The word with which a program on this machine associates without a
  /// party row (as calling AE title and passcode).
  std::string GetDicomCompanionWord() const;  // "NuboCompanion"
  bool GetDicomPreview() const;               // false
  void SetDicomPreview(bool value);
  int GetDicomPreviewSize() const;  // 128 (pixels)
  /// Seconds a new connection has to deliver its association request.
  int GetDicomAssociationRequestTimeout() const;  // 30 (seconds)
  int GetDicomMaxImageCacheSize() const;          // 512 (MiB)
  void SetDicomMaxImageCacheSize(int value);
  double GetDicomRemoveDataOlderThanDays() const;  // -1.0 (days)
  void SetDicomRemoveDataOlderThanDays(double value);
  int GetDicomRemoveOldDataThreshold() const;  // 110 (percent)
  void SetDicomRemoveOldDataThreshold(int value);
  std::string GetDicomVideoConverter() const;  // "/usr/bin/vlc"
  void SetDicomVideoConverter(const std::string& value);

  // --- DICOM instance n (element Dicom/Server<n>) -----------------------------

  std::string GetDicomServerBind(int n) const;  // "0.0.0.0"
  void SetDicomServerBind(int n, const std::string& value);
  std::string GetDicomServerPort(int n) const;  // "104"
  void SetDicomServerPort(int n, const std::string& value);
  bool GetDicomServerSSLEngine(int n) const;  // false
  void SetDicomServerSSLEngine(int n, bool value);
  std::string GetDicomServerSSLCertificateFile(int n) const;  // ""
  void SetDicomServerSSLCertificateFile(int n, const std::string& value);
  std::string GetDicomServerSSLCertificateKeyFile(int n) const;  // ""
  void SetDicomServerSSLCertificateKeyFile(int n, const std::string& value);

  // --- Tuning -------------------------------------------------------------------

  /// A duration in milliseconds of the Tuning element (Tuning/<name>),
  /// `defaultValue` when it is missing, not an integer or below 1. Only tests
  /// and trials set these keys, to shorten what the server otherwise waits
  /// in real time (retries, quiet periods, idle passes, blocks); a shipped
  /// configuration has no Tuning element and gets the defaults.
  std::chrono::milliseconds GetTuningMilliseconds(const std::string& name,
                                                  std::chrono::milliseconds defaultValue) const;

  // --- HL7 --------------------------------------------------------------------

  bool GetHL7Enabled() const;  // false
  void SetHL7Enabled(bool value);
  std::string GetHL7Bind() const;  // "0.0.0.0"
  void SetHL7Bind(const std::string& value);
  std::string GetHL7Port() const;  // "2575"
  void SetHL7Port(const std::string& value);
  std::string GetHL7ApplicationName() const;  // "DIVUDEDID"
  void SetHL7ApplicationName(const std::string& value);
  std::string GetHL7FacilityName() const;  // ""
  void SetHL7FacilityName(const std::string& value);
  bool GetHL7SaveIncomingMessage() const;  // false

  // --- SMTP -------------------------------------------------------------------

  std::string GetSMTPServer() const;  // ""
  void SetSMTPServer(const std::string& value);
  std::string GetSMTPPort() const;  // "25"
  void SetSMTPPort(const std::string& value);
  std::string GetSMTPUsername() const;  // ""
  void SetSMTPUsername(const std::string& value);
  std::string GetSMTPPassword() const;  // ""
  void SetSMTPPassword(const std::string& value);
  std::string GetSMTPConnectionSecurity() const;  // "None"
  void SetSMTPConnectionSecurity(const std::string& value);
  std::string GetSMTPMailFrom() const;  // ""
  void SetSMTPMailFrom(const std::string& value);
  std::string GetSMTPMailTo() const;  // ""
  void SetSMTPMailTo(const std::string& value);
  std::string GetSMTPSubject() const;  // "Error Message"
  void SetSMTPSubject(const std::string& value);
  bool GetSMTPOnError() const;  // true
  void SetSMTPOnError(bool value);

  // --- Storage ----------------------------------------------------------------

  std::string GetStorageFilePath() const;    // ""
  double GetStorageMoveToSecondary() const;  // -1.0 (days)
  void SetStorageMoveToSecondary(double value);
  /// Bounds of the objects answered whose rows wait for the database
  /// (Storage/Backlog): beyond any, new objects are refused until the rows
  /// are committed again.
  int GetStorageBacklogObjects() const;  // 5000
  int GetStorageBacklogMB() const;       // 4096
  int GetStorageBacklogSeconds() const;  // 300

  // --- Web --------------------------------------------------------------------

  std::string GetWebLoginLayout() const;  // "layouts/default/"
  void SetWebLoginLayout(const std::string& value);
  int GetWebSessionTimeoutDelta() const;  // 60 (seconds)
  void SetWebSessionTimeoutDelta(int value);

  // --- Web instance n (element Web/Server<n>) ---------------------------------

  std::string GetWebServerBind(int n) const;  // "0.0.0.0"
  void SetWebServerBind(int n, const std::string& value);
  std::string GetWebServerPort(int n) const;  // "80"
  void SetWebServerPort(int n, const std::string& value);
  bool GetWebServerSSLEngine(int n) const;  // false
  void SetWebServerSSLEngine(int n, bool value);
  std::string GetWebServerSSLCertificateFile(int n) const;  // ""
  void SetWebServerSSLCertificateFile(int n, const std::string& value);
  std::string GetWebServerSSLCertificateKeyFile(int n) const;  // ""
  void SetWebServerSSLCertificateKeyFile(int n, const std::string& value);

  // --- Instances --------------------------------------------------------------

  /// How many of Web/Server0 ... Web/Server63 have a non-empty Bind (0..64).
  int GetWebServerCount() const;
  /// How many of Dicom/Server0 ... Dicom/Server63 have a non-empty Bind.
  int GetDicomServerCount() const;
  /// Names ("Server2") of the elements Dicom/Server0 ... Dicom/Server63
  /// that hold attributes but no non-empty Bind, so are no instance.
  std::vector<std::string> GetDicomServersWithoutBind() const;
  /// Removes instance `n` (0 to count less one) and moves the higher ones
  /// down by one, copying Port, Bind, SSLEngine, SSLCertificateFile and
  /// SSLCertificateKeyFile in that order (missing attributes arrive as their
  /// defaults), then removes the element numbered count less one. A number
  /// outside 0 to count less one does nothing.
  void DeleteWebServer(int n);
  void DeleteDicomServer(int n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The default per-machine configuration file:
/// platform::ProgramAppDataDir() + platform::ExecutableBaseName() + ".cfg"
/// ("/var/lib/viderivoza/viderivoza.cfg").
std::string DefaultConfigFileName();

/// The per-machine certificate folder: platform::ProgramAppDataDir() +
/// "certs/" ("/var/lib/viderivoza/certs/").
std::string GetAppDataCertsDir();
/// The certificate folder beside the executable: platform::ExecutableDir() +
/// "certs/".
std::string GetExeCertsDir();

/// Chooses the configuration file at start. `params` are the
/// command-line parameters after the program name: with two or more the
/// second, unchanged; otherwise `exeDir` + "server.cfg" when that file
/// exists; otherwise `exeDir` + "server_win.conf" whether it exists or not.
/// `exeDir` ends in "/".
std::string ChooseConfigFile(const std::vector<std::string>& params, const std::string& exeDir);
/// The same with the executable's folder (platform::ExecutableDir()).
std::string ChooseConfigFile(const std::vector<std::string>& params);

/// The one process-wide store. Throws std::logic_error before
/// CreateGlobalSettings ran (or after DestroyGlobalSettings).
TSettings& Settings();
/// Creates the process-wide store bound to the default per-machine file
/// (unit start, once).
void CreateGlobalSettings();
/// Creates the process-wide store bound to `fileName` (the empty name: bound
/// to no file, as the tests use it); raises as TSettings::SetFileName.
void CreateGlobalSettings(const std::string& fileName);
/// Frees the process-wide store, writing pending changes (unit end).
void DestroyGlobalSettings();
