/*
 * Builds HL7 messages as text, sends them over MLLP to a control running in the same process and
 * takes the answers apart. TADT and TORM render the messages, and TControlFixture owns the control
 * and the partners it knows. Its Send() returns the raw reply, which TAck parses so that tests can
 * ask for single fields. The fixture configures the control fully before starting it, and stops it
 * before the access log loses its database.
 */
#include "HL7ControlTestSupport.h"

#include <algorithm>
#include <stdexcept>

#include "HL7MapperTestSupport.h"
#include "hl7/HL7Reader.h"
#include "hl7/MLLPClient.h"
#include "host/Log.h"
#include "session/SessionInfo.h"

namespace hl7control {

std::string TADT::Text() const {
  // Without a charset the header ends at MSH-12, the version. With one, six bars lead from MSH-12
  // to MSH-18.
  std::string text = "MSH|^~\\&|" + application + "|" + facility + "|VRZ|RAD|20260101120000||" + type + "|" +
                     control + "|" + processing + "|" + version +
                     (charset.empty() ? std::string() : "||||||" + charset) + "\r";
  text += "EVN|A01|20260101120000\r";
  text += "PID|1||" + pid3 + "||" + name + "||19700101|" + sex + "\r";
  if (withPV1) text += "PV1|1|I|||||||||||||||||" + visit + "\r";
  for (const std::string& segment : extra) text += segment + "\r";
  return text;
}

// Takes only the fields that matter, by number, and fills the gaps with empty ones up to the
// highest: "OBR" with fields 1 = "1" and 4 = "X" gives "OBR|1|||X". If a number occurs twice the
// later value wins, and an empty list gives the bare id.
std::string Segment(const std::string& id, const std::vector<std::pair<int, std::string>>& fields) {
  int last = 0;
  for (const auto& field : fields) last = std::max(last, field.first);
  std::vector<std::string> values(static_cast<std::size_t>(last) + 1);
  for (const auto& [number, value] : fields) values[static_cast<std::size_t>(number)] = value;
  std::string text = id;
  for (int i = 1; i <= last; ++i) text += "|" + values[static_cast<std::size_t>(i)];
  return text;
}

std::string TORM::Text() const {
  std::string text = "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||" + type + "|" + control + "|P|2.3.1\r";
  text += "PID|1||" + pid3 + "||" + name + "||19700101|M\r";
  if (withPV1) text += "PV1|1|I\r";
  // Each entry yields an ORC and OBR pair. The pairs differ only in ORC-1, since placer and filler
  // numbers are shared.
  for (const std::string& order : orders) {
    text += Segment("ORC", {{1, withOrderControl ? order : std::string()},
                            {2, placer},
                            {3, filler},
                            {7, "^^^20260102080000"},
                            {9, "20260101120000"},
                            {12, "1234^Doc^Tom"},
                            {17, "WARD^Radiology ward"}}) +
            "\r";
    text += Segment("OBR",
                    {{1, "1"}, {2, placer}, {4, "CT1^CT Head^L^CTH^CT of the head"}, {16, "1234^Doc^Tom"}}) +
            "\r";
  }
  for (const std::string& segment : extra) text += segment + "\r";
  return text;
}

TAck::TAck(const std::string& text) : raw(text), message(std::make_unique<THL7Message>()) {
  THL7Reader reader;
  if (text.empty() || reader.Read(text, *message) != THL7Reader::kStatusOK) message->Clear();
}

std::string TAck::Field(const std::string& id, int n) const {
  const THL7Segment* segment = message->FindSegment(id);
  if (segment == nullptr || n > segment->ElementCount()) return "<none>";
  return segment->GetField(n).GetValue();
}

bool TAck::Has(const std::string& id) const { return message->FindSegment(id) != nullptr; }

std::string TAck::Code() const {
  const std::string msa6 = Field("MSA", 6);
  return msa6.substr(0, msa6.find('^'));
}

std::string TAck::ErrorText() const {
  const THL7Segment* err = message->FindSegment("ERR");
  if (err == nullptr || err->ElementCount() < 3) return "<none>";
  const THL7Field* repetition = err->GetField(3).GetRepetition(0);
  // Components count from 0, so index 8 is the ninth one.
  const THL7Component* component = repetition != nullptr ? repetition->GetComponent(8) : nullptr;
  return component != nullptr ? component->GetText() : std::string();
}

TControlFixture::TControlFixture() {
  hl7test::CreateMapperRegistries();
  accessLog_.SetDBInterface(&db_.DB());
  control_.SetBindAddress("127.0.0.1");
  // Port 0 lets the system pick a free port. Clients must ask Port() for the real one.
  control_.SetPort("0");
  control_.SetApplicationName("VRZ");
  control_.SetFacilityName("RAD");
  control_.SetDB(&db_.DB());
  control_.SetAccessLog(&accessLog_);
  control_.SetWorklistMappingRule("");
  if (!control_.Start()) throw std::runtime_error("The HL7 control did not start.");
}

TControlFixture::~TControlFixture() {
  // Stopping comes first, so that the control is no longer at work when the log is detached from
  // the database.
  control_.Stop();
  accessLog_.SetDBInterface(nullptr);
}

std::string TControlFixture::AddPartner(const std::string& application, const std::string& facility,
                                        const std::string& ip, int status, const std::string& role,
                                        const std::string& forceCharset) {
  TUserDetails partner;
  partner.IPAddress = ip;
  partner.UserType = "HL7Application";
  partner.HL7SendApplication = application;
  partner.HL7SendFacility = facility;
  partner.DicomAuthType = datNone;
  partner.RoleID = role;
  partner.Status = status;
  partner.ForceCharacterSet = forceCharset;
  if (!DB().AddUser(partner, {}, {})) throw std::runtime_error("AddUser failed");
  // The same application and address may be registered more than once, so the row updated last is
  // taken as the new one.
  return db_.QueryValue("select first 1 id from users where hl7sendapplication = '" + application +
                        "' and ipaddress = '" + ip + "' order by lastupdate desc");
}

std::string TControlFixture::Send(const std::string& text) {
  TMLLPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::to_string(Port()));
  client.SetTimeout(30000);
  std::string reply;
  // A failed connection or transfer gives an empty string, which TAck turns into an empty message.
  if (!client.Connect() || !client.SendMessage(text, reply)) return {};
  return reply;
}

int TControlFixture::Count(const std::string& sql) { return std::stoi(db_.QueryValue(sql)); }

bool TControlFixture::Logged(const std::string& text) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace hl7control
