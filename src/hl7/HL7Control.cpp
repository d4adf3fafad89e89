#include "hl7/HL7Control.h"

#include <exception>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomDataset.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "hl7/detail/HL7MessageHandlers.h"
#include "host/Log.h"
#include "net/ConnectionContext.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"

namespace {

// Registrations of pending partners run one at a time in the whole
// process, so that two first messages of one sender leave one row.
std::mutex gPendingRegistration;

void Warn(const std::string& text) {
  GlobalLog().Warning("[HL7Control] " + platform::LogSafeText(text, platform::kLogTextLimit));
}

constexpr std::int32_t kCharacterSetItem = 692;  // MSH-18

constexpr std::string_view kUTF8Charset = "UNICODE UTF-8";

// The character set a message's MSH-18 declares.
struct TDeclaredCharset {
  std::string name;        // the first value; empty when none is declared
  std::string iconvName;   // what its texts are read as; empty: unreadable
  std::string answerName;  // the MSH-18 value the answer is written in
};

TDeclaredCharset DeclaredCharset(const THL7Message& message) {
  TDeclaredCharset declared;
  const TCommonHL7FieldElement* element = message.FindElement(kCharacterSetItem, false);
  for (int i = 0; element != nullptr && i < element->RepetitionCount(); ++i) {
    const THL7Component* component = element->GetRepetition(i)->GetComponent(0);
    const std::string value = component != nullptr && component->SubComponentCount() > 0
                                  ? std::string(platform::Trim(component->GetSubComponent(0)))
                                  : std::string();
    if (i == 0) {
      declared.name = value;
      declared.iconvName = HL7CharsetReadName(value);
      declared.answerName = value;
    } else if (const std::string other = HL7CharsetReadName(value); other.starts_with("ISO-2022")) {
      // "ASCII~ISO IR87": the ISO 2022 decoder reads the escape sequences
      // that switch between the declared sets, and ASCII as well.
      declared.iconvName = other;
      declared.answerName = value;
    }
  }
  // A message that declares nothing is read as UTF-8, and so is answered;
  // a set the server cannot write is never claimed for UTF-8 bytes.
  if (declared.iconvName.empty() || !IconvCanConvert("UTF-8", declared.iconvName))
    declared.answerName = kUTF8Charset;
  return declared;
}

// The MSH-18 value an acknowledgement is written in: the partner's forced
// character set (an iconv name), else the set of the message it answers.
std::string AnswerCharset(const THL7Message& request, const std::string& forcedCharset) {
  if (!forcedCharset.empty()) return HL7CharsetForIconvName(forcedCharset);
  return DeclaredCharset(request).answerName;
}

// Reads a message's texts in the character set its MSH-18 declares (for a
// partner without a forced character set). False, with the condition and
// text of the refusal, for a set the server cannot read or bytes the set
// cannot hold: such a message is never stored as mislabelled bytes. The
// message text given to the handlers becomes UTF-8 too.
bool ReadInDeclaredCharset(THL7Message& request, std::string_view& text, std::string& converted,
                           THL7MessageErrorCodes& condition, std::string& errorText) {
  const TDeclaredCharset declared = DeclaredCharset(request);
  const std::string& name = declared.name;
  const std::string& iconvName = declared.iconvName;
  // Without MSH-18 the text is taken as UTF-8, the server's own.
  if (name.empty()) return true;
  if (iconvName.empty()) {
    condition = mecTableValueNotFound;
    errorText = "The character set \"" + name + "\" of MSH-18 is not supported.";
    return false;
  }
  if (!DecodeHL7Texts(request, iconvName)) {
    condition = mecDataTypeError;
    errorText = "The message cannot be read in the character set \"" + name + "\" of MSH-18.";
    return false;
  }
  if (iconvName != "UTF-8") {
    converted = IconvConvert(text, iconvName, "UTF-8");
    text = converted;
  }
  return true;
}

std::string Format(const char* pattern, const std::string& a) {
  return platform::FormatPercentS(pattern, {a});
}

// The first pattern's "%s" gets `a`, the second `b`.
std::string Format(const char* pattern, const std::string& a, const std::string& b) {
  return platform::FormatPercentS(pattern, {a, b});
}

// The text of the first component of the first repetition of the field.
std::string FirstComponentText(const TCommonHL7FieldElement* element) {
  if (element == nullptr) return {};
  const THL7Field* repetition = element->GetRepetition(0);
  if (repetition == nullptr) return {};
  const THL7Component* component = repetition->GetComponent(0);
  return component != nullptr ? component->GetText() : std::string();
}

// Characters of UTF-8 text (the continuation bytes not counted).
std::int32_t CharacterCount(std::string_view text) {
  std::int32_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Fills an element with one repetition of these components, each taken as
// plain text.
void SetComponents(TCommonHL7FieldElement* element, const std::vector<std::string>& components) {
  if (element == nullptr || components.empty()) return;
  element->Clear();
  element->AddValue(components.front());
  THL7Field* repetition = element->GetRepetition(0);
  for (std::size_t i = 1; i < components.size(); ++i) repetition->AddComponentValue(components[i]);
}

// Encoded field text parsed with the default delimiters.
void ParseDefault(TCommonHL7FieldElement* element, std::string_view text) {
  if (element == nullptr) return;
  element->Clear();
  element->ParseValue(text, '|', '^', '&', '~', '\\');
}

TCommonHL7FieldElement* SegmentField(THL7Segment& segment, std::int32_t item) {
  return segment.FindElement(item);
}

// The partner's session for one message, attached to its connection by the
// header event: given back to the session cache when the done event drops
// it, or when the connection ends before.
class THL7PartnerSession final : public TConnectionContext {
 public:
  // Takes over one hold of `session` (from GetSessionForUser).
  THL7PartnerSession(TSessionInfo& session, TDBInterface& db) : session_(&session), db_(db) {}
  ~THL7PartnerSession() override {
    try {
      GlobalSessionCache().ReleaseSession(session_, db_);
    } catch (const std::exception& e) {
      Warn(std::string("Unable to give back the session of a partner. Message: ") + e.what());
    }
  }
  TSessionInfo& Session() const { return *session_; }

 private:
  TSessionInfo* session_;
  TDBInterface& db_;
};

// The session of the partner whose message `thread` serves, or nullptr.
TSessionInfo* PartnerSession(const TMLLPThrd& thread) {
  const auto* context = thread.ContextAs<THL7PartnerSession>();
  return context != nullptr ? &context->Session() : nullptr;
}

}  // namespace

THL7Control::THL7Control() {
  server_.SetAcknowledgementMode(2);
  handlers_.push_back(std::make_unique<THL7ADTHandler>(*this));
  handlers_.push_back(std::make_unique<THL7ORMHandler>(*this));
  handlers_.push_back(std::make_unique<THL7ORUHandler>(*this));
  for (const auto& handler : handlers_) handler->Register(router_);
}

THL7Control::~THL7Control() {
  if (server_.GetActive()) server_.Stop();
}

bool THL7Control::Start() {
  if (db_ == nullptr || !db_->Connected()) return false;
  // The process-wide mapping may still be an earlier control's: this
  // control's rule (or the default) is in place before the first message.
  if (!mappingLoaded_) SetWorklistMappingRule(worklistMappingRule_);
  if (std::unique_ptr<TRepDataset> users = db_->NewDataset("USERS")) {
    if (const TRepDataItem* item = users->FindItem("hl7sendapplication")) applicationSize_ = item->Size();
    if (const TRepDataItem* item = users->FindItem("hl7sendfacility")) facilitySize_ = item->Size();
  }
  server_.SetOnHeader(
      [this](TMLLPThrd& thread, std::string_view header) { return HandleHeader(thread, header); });
  server_.SetOnDone([this](TMLLPThrd& thread) { return HandleDone(thread); });
  server_.SetOnMessage(
      [this](TMLLPThrd& thread, std::string_view message) { return HandleMessage(thread, message); });
  return server_.Start();
}

bool THL7Control::Stop() {
  if (server_.GetActive()) server_.Stop();
  return true;
}

void THL7Control::SetBindAddress(const std::string& value) {
  if (server_.GetActive()) throw EServerException("Unable to bind to interface. Server is running!");
  server_.SetBindAddress(value);
}

void THL7Control::SetPort(const std::string& value) {
  if (server_.GetActive()) throw EServerException("Unable to set port. Server is running!");
  server_.SetPort(value);
}

void THL7Control::SetWorklistMappingRule(const std::string& rule) {
  if (mappingLoaded_ && rule == worklistMappingRule_) return;
  // Built whole before it is published: connections mapping meanwhile
  // keep the snapshot they hold, and a rule that fails to load changes
  // nothing.
  std::shared_ptr<const THL7ToDICOMMapper> mapper = MakeHL7ToDICOMMapper(rule);
  SetHL7ToDICOMMapper(std::move(mapper));
  worklistMappingRule_ = rule;
  mappingLoaded_ = true;
}

TAccessLog& THL7Control::AccessLog() const { return accessLog_ != nullptr ? *accessLog_ : GlobalAccessLog(); }

void THL7Control::AddAccess(const TMessageContext& context, const std::string& serverPatId,
                            const std::string& subModule, std::int32_t accessType,
                            const std::string& seriesUid) const {
  const std::string userId = context.session != nullptr ? context.session->UserID : std::string();
  const std::string ip = context.session != nullptr ? context.session->IPAddress : std::string();
  AccessLog().AddAccess(userId, ip, serverPatId, seriesUid, "hl7", subModule, accessType);
}

// --- Listener events ----------------------------------------------------------

int THL7Control::HandleHeader(TMLLPThrd& thread, std::string_view header) {
  int status = 1;
  THL7MessageErrorCodes condition = mecMessageAccepted;
  std::string errorText;
  thread.SetContext(nullptr);

  THL7Message request;
  THL7Reader reader;
  if (reader.Read(header, request) != THL7Reader::kStatusOK) {
    condition = mecApplicationInternalError;
    errorText = reader.ErrorText();
    Warn(errorText);
  } else {
    // The header's texts as its MSH-18 declares them: the partner columns,
    // the refusal texts and the answer hold UTF-8, never the sender's
    // bytes of another set.
    if (const std::string iconvName = DeclaredCharset(request).iconvName; !iconvName.empty())
      (void)DecodeHL7Texts(request, iconvName);
    const THL7Segment* msh = request.FindSegment("MSH");
    const std::string processingId =
        platform::UpperAscii(FirstComponentText(msh ? msh->FindElement(11) : nullptr));
    const std::string versionId =
        platform::UpperAscii(FirstComponentText(msh ? msh->FindElement(12) : nullptr));
    const bool processingOk = processingId == "P" || processingId == "T";
    // "2.3" and later 2.x versions; a version too short or without a digit
    // in third place is refused like an old one.
    const bool versionOk =
        versionId.size() >= 3 && versionId[0] == '2' && versionId[2] >= '3' && versionId[2] <= '9';
    if (!processingOk) {
      condition = mecUnsupportedProcessingId;
      errorText = Format("The processing id \"%s\" is not supported.", processingId);
      Warn(errorText);
    } else if (!versionOk) {
      condition = mecUnsupportedVersionId;
      errorText = Format("The verision id \"%s\" is not supported.", versionId);
      Warn(errorText);
    } else {
      const std::string application = FirstComponentText(msh->FindElement(3));
      const std::string facility = FirstComponentText(msh->FindElement(4));
      const std::string ip = thread.GetRemoteIP();
      std::string userId;
      // Texts longer than the partner columns name no partner; the
      // database would refuse them as parameters.
      const bool fits =
          CharacterCount(application) <= applicationSize_ && CharacterCount(facility) <= facilitySize_;
      const bool found = !application.empty() && fits && db_->FindHL7User(application, facility, ip, userId);
      if (found) {
        TSessionInfo* session = GlobalSessionCache().GetSessionForUser(userId, ip, *db_);
        if (session != nullptr) {
          thread.SetContext(std::make_unique<THL7PartnerSession>(*session, *db_));
          return 2;
        }
        // A partner that cannot be loaded (removed meanwhile) is answered,
        // not let through without its session and rights.
        condition = mecApplicationInternalError;
        errorText =
            Format("Unable to load the account of sending application \"%s\" and sending facility \"%s\".",
                   application, facility);
        Warn(errorText);
      } else if (autoAddUsers_) {
        RegisterPendingPartner(application, facility, ip, fits);
        condition = mecUnknownKeyIdentifier;
      } else {
        condition = mecUnknownKeyIdentifier;
        errorText =
            Format("Unable to find user account with sending application \"%s\" and sending facility \"%s\".",
                   application, facility);
        GlobalLog().Info("[HL7Control] " + platform::LogSafeText(errorText, platform::kLogTextLimit));
      }
    }
  }
  std::string response;
  AcknowledgementText(response, request, condition, errorText, "ACK", AnswerCharset(request, {}));
  thread.SetResponse(std::move(response));
  return status;
}

void THL7Control::RegisterPendingPartner(const std::string& application, const std::string& facility,
                                         const std::string& ipAddress, bool fits) {
  std::scoped_lock guard(gPendingRegistration);
  std::unique_ptr<TBaseDataList> rows =
      fits ? db_->SelectWhere("USERS", {"HL7SENDAPPLICATION", "ipaddress"}, {application, ipAddress},
                              TDBInterface::kMaxRows)
           : nullptr;
  if (rows && rows->GetCount() > 0) {
    GlobalLog().Debug("[HL7Control] Pending user already exists!");
    return;
  }
  TUserDetails partner;
  partner.IPAddress = ipAddress;
  partner.UseTLS = false;
  partner.DicomAuthType = datNone;
  partner.UserType = std::string(UserTypeName(utHL7Application));
  partner.HL7SendApplication = application;
  partner.HL7SendFacility = facility;
  partner.Status = 2;
  partner.UseInRIS = false;
  partner.RoleID = kPendingHL7PartnerRoleID;
  partner.MwlAddStudyUID = true;
  // A sender's texts too long for their columns fail the insert; the
  // sender is answered as unknown all the same.
  bool added = false;
  std::string reason;
  try {
    added = db_->AddUser(partner, {}, {});
  } catch (const std::exception& e) {
    reason = std::string(" Message: ") + e.what();
  }
  if (!added) {
    Warn(Format("Unable to add %s, %s as pending user.", application, ipAddress) + reason);
    return;
  }
  GlobalLog().Info("[HL7Control] " +
                   platform::LogSafeText(Format("Added %s, %s as pending user", application, ipAddress),
                                         platform::kLogTextLimit));
}

bool THL7Control::HandleMessage(TMLLPThrd& thread, std::string_view message) {
  THL7MessageErrorCodes condition = mecMessageAccepted;
  std::string errorText;
  bool result = false;
  TSessionInfo* session = PartnerSession(thread);

  std::string converted;
  std::string forcedCharset;
  if (session != nullptr) {
    const std::string charset = session->Settings.GetValue("extuser.forcecharacterset");
    if (!charset.empty() && charset != "UTF-8") {
      converted = IconvConvert(message, charset, "UTF-8");
      message = converted;
      forcedCharset = charset;
    }
  }
  const bool forced = !forcedCharset.empty();

  THL7Message request;
  try {
    THL7Reader reader;
    if (reader.Read(message, request) != THL7Reader::kStatusOK) {
      condition = mecApplicationInternalError;
      errorText = reader.ErrorText();
    } else if (!forced && !ReadInDeclaredCharset(request, message, converted, condition, errorText)) {
      Warn(errorText);
      result = true;
    } else {
      const std::string type = request.GetMessageType();
      if (const THL7Route* route = router_.Find(type, request.GetTriggerEvent())) {
        const TMessageContext context = NewContext(session);
        // Every handled type writes: a partner without the right is
        // answered before its event is looked at.
        condition = MayWrite(request, context) ? (*route)(THL7Request{request, message, context}, errorText)
                                               : mecMessageAccepted;
      } else {
        errorText = "Message code " + type + " is not supperted.";
        condition = mecUnsupportedMessageType;
      }
      result = true;
    }
  } catch (const std::exception& e) {
    condition = mecApplicationInternalError;
    errorText = std::string("Exception while handle HL7 data. Message: ") + e.what();
    Warn(errorText);
    result = false;
  }
  if (thread.Response().empty()) {
    std::string response;
    AcknowledgementText(response, request, condition, errorText, "ACK",
                        AnswerCharset(request, forcedCharset));
    thread.SetResponse(std::move(response));
  }
  return result;
}

bool THL7Control::HandleDone(TMLLPThrd& thread) {
  thread.SetContext(nullptr);
  return true;
}

// --- Acknowledgements -----------------------------------------------------------

std::unique_ptr<THL7Message> THL7Control::BuildAcknowledgement(const THL7Message& request,
                                                               THL7MessageErrorCodes condition,
                                                               const std::string& errorText,
                                                               const std::string& messageType,
                                                               const std::string& charset) const {
  auto ack = std::make_unique<THL7Message>();
  auto newSegment = [&](std::string_view id) -> THL7Segment& {
    auto segment = std::make_unique<THL7Segment>();
    segment->SetSegmentID(id);
    return ack->GetSegment(ack->AddSegment(std::move(segment)));
  };
  THL7Segment& msh = newSegment("MSH");
  THL7Segment& msa = newSegment("MSA");
  THL7Segment* err = condition != mecMessageAccepted ? &newSegment("ERR") : nullptr;

  auto requestValue = [&](std::int32_t item) {
    const TCommonHL7FieldElement* element = request.FindElement(item, false);
    return element != nullptr ? element->GetValue() : std::string();
  };
  SetComponents(SegmentField(msh, 3), {applicationName_});
  SetComponents(SegmentField(msh, 4), {facilityName_});
  ParseDefault(SegmentField(msh, 5), requestValue(3));
  ParseDefault(SegmentField(msh, 6), requestValue(4));
  SetComponents(SegmentField(msh, 7), {DateTimeToHL7TS(platform::NowLocalDayCount())});
  const std::string trigger = request.GetTriggerEvent();
  SetComponents(
      SegmentField(msh, 9),
      {messageType, trigger, messageType == "ACK" ? std::string("ACK") : messageType + "_" + trigger});
  SetComponents(SegmentField(msh, 10), {db_ != nullptr ? db_->NewRowID().substr(0, 20) : std::string()});
  SetComponents(SegmentField(msh, 11), {"P"});
  SetComponents(SegmentField(msh, 12), {"2.3.1"});
  if (!charset.empty()) SetComponents(SegmentField(msh, kCharacterSetItem), {charset});

  const std::string code = std::to_string(HL7MessageErrorCodeNumbers[condition]);
  const std::string text(HL7MessageErrorCodeTexts[condition]);
  ParseDefault(SegmentField(msa, 10), requestValue(10));
  SetComponents(SegmentField(msa, 23), {code, text, "HL70357"});
  SetComponents(SegmentField(msa, 18), {condition == mecMessageAccepted ? "AA" : "AE"});
  if (err != nullptr) {
    ParseDefault(SegmentField(*err, 24), "^^^" + code + "&" + text + "&HL70357");
    SetComponents(SegmentField(*err, 1813), {code, text, "HL70357", "", "", "", "", "", errorText});
    SetComponents(SegmentField(*err, 1814), {"E", "Error", "HL70516"});
  }
  return ack;
}

void THL7Control::AcknowledgementText(std::string& text, const THL7Message& request,
                                      THL7MessageErrorCodes condition, const std::string& errorText,
                                      const std::string& messageType, const std::string& charset) const {
  std::unique_ptr<THL7Message> ack =
      BuildAcknowledgement(request, condition, errorText, messageType, charset);
  // The answer quotes the request, whose bytes need not be UTF-8 (a set
  // the server could not read): they go out as U+FFFD, and from there as
  // the set's replacement, never as bytes of another set.
  (void)DecodeHL7Texts(*ack, "UTF-8");
  THL7Writer writer;
  text.clear();
  (void)writer.Write(*ack, text, charset);
}

bool THL7Control::CheckRequired(const THL7Message& message, const std::vector<std::string>& segmentIDs,
                                const std::vector<std::vector<std::int32_t>>& itemNumbers,
                                std::string& errorText) {
  bool result = true;
  auto append = [&](const std::string& text) {
    if (!errorText.empty()) errorText += ' ';
    errorText += text;
  };
  for (std::size_t i = 0; i < segmentIDs.size(); ++i) {
    const THL7Segment* segment = message.FindSegment(segmentIDs[i]);
    if (segment == nullptr) {
      result = false;
      append(Format("Requiered segment \"%s\" not found. ", segmentIDs[i]));
      Warn(Format("Requiered segment \"%s\" not found.", segmentIDs[i]));
      continue;
    }
    if (i >= itemNumbers.size()) continue;
    for (std::int32_t item : itemNumbers[i]) {
      const std::string number = std::to_string(item);
      const TCommonHL7FieldElement* element = segment->FindElement(item);
      if (element == nullptr) {
        result = false;
        append(Format("Requiered field \"%s\" not found.", number));
        Warn(Format("Requiered field \"%s\" not found.", number));
      } else if (element->RepetitionCount() == 0) {
        result = false;
        append(Format("Requiered field \"%s\" has no value.", number));
        Warn(Format("Requiered field \"%s\" has no value.", number));
      }
    }
  }
  return result;
}

// --- Dispatch and mapped values -------------------------------------------------

THL7Control::TMessageContext THL7Control::NewContext(TSessionInfo* session) const {
  return TMessageContext{session, HL7ToDICOMMapper()};
}

bool THL7Control::MayWrite(const THL7Message& message, const TMessageContext& context) {
  if (context.session != nullptr && context.session->HasRight("hl7_writeto")) return true;
  // Accepted all the same, so that the partner's queue does not stall on a
  // message it will never get through.
  GlobalLog().Info("[HL7Control] " +
                   platform::LogSafeText(
                       Format("Message ignored, partner lacks right hl7_writeto. Sending application: %s.",
                              FirstComponentText(message.FindElement(3, false)))));
  return false;
}

void THL7Control::GetMappedValues(const THL7Message& message, const std::vector<std::uint32_t>& tags,
                                  std::vector<std::string>& values) const {
  GetMappedValues(message, *HL7ToDICOMMapper(), tags, values);
}

void THL7Control::GetMappedValues(const THL7Message& message, const THL7ToDICOMMapper& mapper,
                                  const std::vector<std::uint32_t>& tags,
                                  std::vector<std::string>& values) const {
  if (tags.size() != values.size()) throw EHL7Exception("Length of array differ.");
  for (std::string& value : values) value.clear();
  TDicomDataset dataset;
  for (std::uint32_t tag : tags) {
    if (dataset.FindElement(tag) == nullptr) (void)dataset.AddNewElement(tag);
  }
  (void)mapper.MapLoaded(message, dataset, 0);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    TDataElement* element = dataset.FindElement(tags[i]);
    if (element != nullptr && element->GetValueCount() > 0) values[i] = element->GetString(0);
  }
}

// --- ADT handlers ---------------------------------------------------------------

THL7MessageErrorCodes THL7Control::AdmitPatient(const THL7Message& message, TSessionInfo* session,
                                                std::string& errorText) {
  return AdmitPatient(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::CancelAdmission(const THL7Message& message, TSessionInfo* session,
                                                   std::string& errorText) {
  return CancelAdmission(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::UpdatePatient(const THL7Message& message, TSessionInfo* session,
                                                 std::string& errorText) {
  return UpdatePatient(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::MergePatient(const THL7Message& message, TSessionInfo* session,
                                                std::string& errorText) {
  return MergePatient(message, NewContext(session), errorText);
}
