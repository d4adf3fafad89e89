#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/HL7DataDic.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/HL7MessageRouter.h"
#include "hl7/MLLPServer.h"

class TAccessLog;
class TDBInterface;
class THL7ToDICOMMapper;
class TSessionInfo;
class TStorageControler;

/// The role every partner registered as pending gets ("HL7 Application"),
/// a role of the seed rows.
inline constexpr const char* kPendingHL7PartnerRoleID = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";

/// The server's HL7 listening instance: an MLLP listener whose events check
/// each message's header, identify the sending partner among the active HL7
/// parties (registering unknown senders as pending ones when asked to),
/// parse the message, route it by message type and trigger event to the
/// ADT, ORM or ORU handler (once the partner holds "hl7_writeto"), and
/// answer it with an acknowledgement of its own making ("ACK", version
/// 2.3.1); a message type without handler is answered "Message code … is
/// not supperted.".
///
/// The partner's session is the connection's context from the header event
/// to the done event, which drops it and so gives it back to the session
/// cache (as does the end of the connection). Each message maps its values
/// with one snapshot of the process-wide HL7-to-DICOM mapping, which
/// SetWorklistMappingRule replaces atomically while other connections go on
/// with theirs.
///
/// Setters are called by the host before Start; the events run on the
/// connection threads, several at once, and only read the settings.
class THL7Control {
 public:
  THL7Control();
  virtual ~THL7Control();
  THL7Control(const THL7Control&) = delete;
  THL7Control& operator=(const THL7Control&) = delete;

  /// Installs the events and starts the listener; false when the database
  /// is not connected (or the listener refuses to start).
  bool Start();
  /// Stops the listener when it runs; true.
  bool Stop();

  /// Raise EServerException while the listener runs.
  void SetBindAddress(const std::string& value);
  void SetPort(const std::string& value);
  void SetApplicationName(const std::string& value) { applicationName_ = value; }
  void SetFacilityName(const std::string& value) { facilityName_ = value; }
  void SetAutoAddUsers(bool value) { autoAddUsers_ = value; }
  void SetSaveIncomingMessage(bool value) { saveIncomingMessage_ = value; }
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* controler) { storageControler_ = controler; }
  /// Where the handlers record their accesses (not owned); the process-wide
  /// access log when none is set.
  void SetAccessLog(TAccessLog* accessLog) { accessLog_ = accessLog; }
  /// The order mode: on, orders become worklist input rows for the
  /// worklist broker; off (the default), the order handler writes the RIS
  /// order rows itself.
  void SetWorklistBrokerMode(bool on) { worklistBrokerMode_ = on; }
  /// The first call, and each text other than the last one given, builds the mapping it holds (the
  /// built-in default mapping for the empty text) and publishes it for the
  /// next messages. A text that does not load raises EHL7Exception and
  /// changes nothing.
  void SetWorklistMappingRule(const std::string& rule);

  const std::string& GetApplicationName() const { return applicationName_; }
  const std::string& GetFacilityName() const { return facilityName_; }
  bool GetAutoAddUsers() const { return autoAddUsers_; }
  bool GetSaveIncomingMessage() const { return saveIncomingMessage_; }
  bool GetWorklistBrokerMode() const { return worklistBrokerMode_; }
  const std::string& GetWorklistMappingRule() const { return worklistMappingRule_; }
  TStorageControler* GetStorageControler() const { return storageControler_; }
  bool GetActive() const { return server_.GetActive(); }
  /// The port the listener is bound to (0 while it does not run).
  int GetListenPort() const { return server_.GetListenPort(); }
  TMLLPServer& Server() { return server_; }

  // --- Listener events ------------------------------------------------------

  /// Checks the first segment and identifies the partner: 2 lets the
  /// message through (the partner session attached), 1 refuses it with the
  /// acknowledgement set as the response.
  int HandleHeader(TMLLPThrd& thread, std::string_view header);
  /// Parses and routes the whole message and sets its acknowledgement;
  /// false when it could not be parsed or its handling raised.
  bool HandleMessage(TMLLPThrd& thread, std::string_view message);
  /// Gives the partner session back to the session cache; true.
  bool HandleDone(TMLLPThrd& thread);

  // --- Shared by the message handlers ---------------------------------------

  /// MSH, MSA and (unless accepted) ERR answering `request` (its texts in
  /// UTF-8); MSH-18 declares `charset` when it is not empty.
  std::unique_ptr<THL7Message> BuildAcknowledgement(const THL7Message& request,
                                                    THL7MessageErrorCodes condition,
                                                    const std::string& errorText,
                                                    const std::string& messageType,
                                                    const std::string& charset) const;
  /// The acknowledgement written as ER7 text (segments ended by CR) in the
  /// character set `charset` (an MSH-18 value), which its MSH-18 declares;
  /// a character the set cannot hold goes out as "?".
  void AcknowledgementText(std::string& text, const THL7Message& request, THL7MessageErrorCodes condition,
                           const std::string& errorText, const std::string& messageType,
                           const std::string& charset) const;
  /// The required-segment check: item list i belongs to segment ID i.
  /// Every missing segment and field is appended to `errorText` and logged.
  static bool CheckRequired(const THL7Message& message, const std::vector<std::string>& segmentIDs,
                            const std::vector<std::vector<std::int32_t>>& itemNumbers,
                            std::string& errorText);
  /// The first value the mapping gives for each tag (empty when none).
  /// Raises EHL7Exception "Length of array differ." for lists of different
  /// lengths.
  void GetMappedValues(const THL7Message& message, const std::vector<std::uint32_t>& tags,
                       std::vector<std::string>& values) const;

  // --- ADT handlers ---------------------------------------------------------

  THL7MessageErrorCodes AdmitPatient(const THL7Message& message, TSessionInfo* session,
                                     std::string& errorText);
  THL7MessageErrorCodes CancelAdmission(const THL7Message& message, TSessionInfo* session,
                                        std::string& errorText);
  THL7MessageErrorCodes UpdatePatient(const THL7Message& message, TSessionInfo* session,
                                      std::string& errorText);
  THL7MessageErrorCodes MergePatient(const THL7Message& message, TSessionInfo* session,
                                     std::string& errorText);

  // --- Order handlers ---------------------------------------------------------

  /// Broker mode: one WORKLISTINPUTDATA row for the order, whatever its
  /// `orderControl` (upper case).
  THL7MessageErrorCodes AddWorklistInputData(const THL7Message& message, const std::string& messageText,
                                             TSessionInfo* session, const std::string& orderControl,
                                             std::string& errorText);
  /// Direct mode, NW: the order, its requested procedure and its scheduled
  /// step, written together or not at all.
  THL7MessageErrorCodes NewPlacerOrder(const THL7Message& message, TSessionInfo* session,
                                       std::string& errorText);
  /// Direct mode, OC, CA and DC: deletes the order's step, procedure and
  /// order rows, in that order.
  THL7MessageErrorCodes CancelPlacerOrder(const THL7Message& message, TSessionInfo* session,
                                          std::string& errorText);

  // --- Report handlers --------------------------------------------------------

  /// Builds the Encapsulated PDF object of the message and stores it
  /// through the storing path.
  THL7MessageErrorCodes StorePDFReport(const THL7Message& message, TSessionInfo* session,
                                       std::string& errorText);

 private:
  // The handlers reach the operations below through their routes.
  friend class THL7ADTHandler;
  friend class THL7ORMHandler;
  friend class THL7ORUHandler;

  using TMessageContext = THL7MessageContext;

  TMessageContext NewContext(TSessionInfo* session) const;
  void GetMappedValues(const THL7Message& message, const THL7ToDICOMMapper& mapper,
                       const std::vector<std::uint32_t>& tags, std::vector<std::string>& values) const;
  THL7MessageErrorCodes AdmitPatient(const THL7Message& message, const TMessageContext& context,
                                     std::string& errorText);
  THL7MessageErrorCodes CancelAdmission(const THL7Message& message, const TMessageContext& context,
                                        std::string& errorText);
  THL7MessageErrorCodes UpdatePatient(const THL7Message& message, const TMessageContext& context,
                                      std::string& errorText);
  THL7MessageErrorCodes MergePatient(const THL7Message& message, const TMessageContext& context,
                                     std::string& errorText);
  // True when the partner holds "hl7_writeto"; else logs that the message
  // is ignored.
  static bool MayWrite(const THL7Message& message, const TMessageContext& context);
  // ORM O01: checks the order segments and hands the order, by its order
  // control code, to the worklist input (broker mode) or to the new-order
  // or cancel handler. `messageText` is the text as parsed.
  THL7MessageErrorCodes HandleORM(const THL7Message& message, const std::string& messageText,
                                  const TMessageContext& context, std::string& errorText);
  THL7MessageErrorCodes AddWorklistInputData(const THL7Message& message, const std::string& messageText,
                                             const TMessageContext& context, const std::string& orderControl,
                                             std::string& errorText);
  THL7MessageErrorCodes NewPlacerOrder(const THL7Message& message, const TMessageContext& context,
                                       std::string& errorText);
  THL7MessageErrorCodes CancelPlacerOrder(const THL7Message& message, const TMessageContext& context,
                                          std::string& errorText);
  // ORU R01: stores the one PDF report the message carries.
  THL7MessageErrorCodes HandleORU(const THL7Message& message, const TMessageContext& context,
                                  std::string& errorText);
  THL7MessageErrorCodes StorePDFReport(const THL7Message& message, const TMessageContext& context,
                                       std::string& errorText);
  // Registers an unknown sender as a pending partner unless a row of its
  // application and address exists.
  // `fits`: the texts fit the party columns (else no row can match, and
  // the insert fails).
  void RegisterPendingPartner(const std::string& application, const std::string& facility,
                              const std::string& ipAddress, bool fits);
  TAccessLog& AccessLog() const;
  void AddAccess(const TMessageContext& context, const std::string& serverPatId, const std::string& subModule,
                 std::int32_t accessType, const std::string& seriesUid = {}) const;

  TMLLPServer server_;
  // The handlers, then the routes that call them: filled by the
  // constructor, only read afterwards.
  std::vector<std::unique_ptr<THL7MessageHandler>> handlers_;
  THL7MessageRouter router_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storageControler_ = nullptr;
  TAccessLog* accessLog_ = nullptr;
  bool autoAddUsers_ = false;
  bool saveIncomingMessage_ = false;
  bool worklistBrokerMode_ = false;
  // Lengths of the USERS columns a sender is looked up by, read at Start.
  std::int32_t applicationSize_ = 0;
  std::int32_t facilitySize_ = 0;
  // Whether this control published its mapping yet.
  bool mappingLoaded_ = false;
  std::string applicationName_;
  std::string facilityName_;
  std::string worklistMappingRule_;
};
