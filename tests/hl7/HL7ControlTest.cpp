// The HL7 control over a real database and its MLLP listener: the header
// check and partner identification, the acknowledgement, the required
// check, pending partners and forced character sets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HL7ControlTestSupport.h"
#include "HL7MapperTestSupport.h"
#include "hl7/HL7DICOMMapper.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

using hl7control::TAck;
using hl7control::TADT;
using hl7control::TControlFixture;

// GoogleTest builds a new object of this class for each test, so each test starts and stops its
// own control, and HIS/WARD is registered before the test body runs.
class HL7ControlTest : public ::testing::Test {
 protected:
  HL7ControlTest() { fx_.AddPartner("HIS", "WARD"); }
  TControlFixture fx_;
};

// An A09 passes the header check and is refused by the dispatch (201): the
// header conditions show without writing anything.
TEST_F(HL7ControlTest, HeaderConditions) {
  fx_.AddPartner("NOFAC", "");
  fx_.AddPartner("FAR", "WARD", "10.9.9.9");
  struct TCase {
    const char* name;
    std::string processing, version, application, facility;
    std::string code;
    std::string text;
  };
  // Code 201 means the header passed, 202 to 204 name the condition that failed. Texts are
  // compared whole, so the quoted value counts too: version "2.x" comes back as "2.X". An empty
  // facility matches only a partner that has none, and is no wildcard in either direction.
  const std::vector<TCase> cases = {
      {"accepted", "P", "2.5.1", "HIS", "WARD", "201", "Unable to process event A09."},
      {"lower-case processing id", "t", "2.3", "HIS", "WARD", "201", "Unable to process event A09."},
      {"debug processing id", "D", "2.3.1", "HIS", "WARD", "202",
       "The processing id \"D\" is not supported."},
      {"old version", "T", "2.2", "HIS", "WARD", "203", "The verision id \"2.2\" is not supported."},
      {"version 3.0", "P", "3.0", "HIS", "WARD", "203", "The verision id \"3.0\" is not supported."},
      {"short version", "P", "2", "HIS", "WARD", "203", "The verision id \"2\" is not supported."},
      {"version without digit", "P", "2.x", "HIS", "WARD", "203",
       "The verision id \"2.X\" is not supported."},
      {"unknown application", "P", "2.5", "OTHER", "WARD", "204",
       "Unable to find user account with sending application \"OTHER\" and sending facility \"WARD\"."},
      {"facility missing", "P", "2.5", "HIS", "", "204",
       "Unable to find user account with sending application \"HIS\" and sending facility \"\"."},
      {"empty facility matches empty", "P", "2.5", "NOFAC", "", "201", "Unable to process event A09."},
      {"facility given, partner has none", "P", "2.5", "NOFAC", "WARD", "204",
       "Unable to find user account with sending application \"NOFAC\" and sending facility \"WARD\"."},
      {"other address", "P", "2.5", "FAR", "WARD", "204",
       "Unable to find user account with sending application \"FAR\" and sending facility \"WARD\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TADT adt;
    adt.type = "ADT^A09";
    adt.processing = c.processing;
    adt.version = c.version;
    adt.application = c.application;
    adt.facility = c.facility;
    const TAck ack = fx_.SendAck(adt.Text());
    EXPECT_EQ(ack.Field("MSA", 1), "AE");
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.text);
  }
  // Checked once after the loop, since a patient written by any of the rows would still be there.
  EXPECT_EQ(fx_.Count("select count(*) from patients"), 0);
}

// Sends the same patient twice under two control ids. The first answer shows the layout of an
// acceptance, the second that of an error.
TEST_F(HL7ControlTest, AcknowledgementLayout) {
  TADT adt;
  // MSH-3 carries three components while the partner is stored as plain "HIS". The answer must
  // still return the whole field in MSH-5.
  adt.application = "HIS^1.2.3^ISO";
  fx_.AddPartner("HIS", "WARD");  // the first component identifies
  const TAck accepted = fx_.SendAck(adt.Text());
  ASSERT_TRUE(accepted.Has("MSH")) << accepted.raw;
  // An acceptance holds just MSH and MSA. ERR is added when there is an error to report.
  EXPECT_EQ(accepted.message->SegmentCount(), 2);
  EXPECT_FALSE(accepted.Has("ERR"));
  EXPECT_EQ(accepted.Field("MSH", 3), "VRZ");
  EXPECT_EQ(accepted.Field("MSH", 4), "RAD");
  EXPECT_EQ(accepted.Field("MSH", 5), "HIS^1.2.3^ISO");
  EXPECT_EQ(accepted.Field("MSH", 6), "WARD");
  EXPECT_EQ(accepted.Field("MSH", 9), "ACK^A01^ACK");
  // MSH-10 is the control's own message id, not the sender's, which goes into MSA-2. The last line
  // of this test checks that two answers carry different ids.
  EXPECT_EQ(accepted.Field("MSH", 10).size(), 20u);
  EXPECT_EQ(accepted.Field("MSH", 11), "P");
  EXPECT_EQ(accepted.Field("MSH", 12), "2.3.1");
  EXPECT_EQ(accepted.Field("MSA", 1), "AA");
  EXPECT_EQ(accepted.Field("MSA", 2), "MSG0001");
  EXPECT_EQ(accepted.Field("MSA", 6), "0^Message accepted^HL70357");

  // The control id is new and the patient is not, so the 205 comes from the patient key and not
  // from a repeated message id.
  adt.control = "MSG0002";
  const TAck duplicate = fx_.SendAck(adt.Text());
  EXPECT_EQ(duplicate.Field("MSA", 1), "AE");
  EXPECT_EQ(duplicate.Field("MSA", 2), "MSG0002");
  EXPECT_EQ(duplicate.Field("MSA", 6), "205^Duplicate key identifier^HL70357");
  // The same condition stands twice: in ERR-1 as subcomponents of the fourth component, hence the
  // "&", and in ERR-3 as components. The ninth component of ERR-3 holds the detailed text, which
  // is the part ErrorText() returns.
  EXPECT_EQ(duplicate.Field("ERR", 1), "^^^205&Duplicate key identifier&HL70357");
  EXPECT_EQ(duplicate.Field("ERR", 3),
            "205^Duplicate key identifier^HL70357^^^^^^Patient with ID: \"4711\" and issuer of ID: \"HOSP\" "
            "already exists.");
  EXPECT_EQ(duplicate.Field("ERR", 4), "E^Error^HL70516");
  EXPECT_NE(duplicate.Field("MSH", 10), accepted.Field("MSH", 10));
}

// Texts that do not parse, and types and events without a handler.
TEST_F(HL7ControlTest, UnparsableAndUnsupported) {
  // Without an MSH segment no control id can be read, so MSA-2 stays empty while the sender still
  // gets an answer.
  const TAck header = fx_.SendAck("XYZ|^~\\&|HIS|WARD\rPID|1\r");
  EXPECT_EQ(header.Code(), "207");
  EXPECT_EQ(header.ErrorText(), "Unexpected segment header.");
  EXPECT_EQ(header.Field("MSA", 2), "");

  // An unknown message type is answered 200, which keeps it apart from the 201 for an unknown
  // event of a known type.
  TADT query;
  query.type = "QRY^A19";
  const TAck qry = fx_.SendAck(query.Text());
  EXPECT_EQ(qry.Code(), "200");
  EXPECT_EQ(qry.ErrorText(), "Message code QRY is not supperted.");

  // A body segment the reader refuses, after a valid header.
  TADT broken;
  // The bad segment comes last, after PID and PV1. The count of zero below thus shows that nothing
  // is stored from the segments in front of it.
  broken.extra = {"Z"};
  const TAck body = fx_.SendAck(broken.Text());
  EXPECT_EQ(body.Code(), "207");
  EXPECT_FALSE(body.ErrorText().empty());
  EXPECT_EQ(fx_.Count("select count(*) from patients"), 0);
}

// Each message type and trigger event reaches its handler, told apart by
// what the handler answers or writes for patient 4711, admitted before
// each case; events and types without a handler are answered as before.
TEST_F(HL7ControlTest, RoutesByMessageTypeAndTriggerEvent) {
  fx_.AddPartner("MOD", "WARD", "127.0.0.1", 1, hl7control::kModalityRole);
  const std::string duplicate = "Patient with ID: \"4711\" and issuer of ID: \"HOSP\" already exists.";
  const std::string patients = "select count(*) from patients";
  // Needs no where clause, because the cases work on a single patient.
  const std::string name = "select dcm100010 from patients";
  struct TCase {
    const char* name;
    std::string type;
    std::string code;
    std::string errorText;
    std::string sql;  // a value read after the message
    std::string value;
    // Rows that give six values are sent as HIS. Only the last row names another partner.
    std::string application = "HIS";
  };
  const std::vector<TCase> cases = {
      {"admission A01", "ADT^A01", "205", duplicate, patients, "1"},
      {"admission A04", "ADT^A04", "205", duplicate, patients, "1"},
      {"admission A05", "ADT^A05", "205", duplicate, patients, "1"},
      {"update A02", "ADT^A02", "0", "<none>", name, "Routed^A02"},
      {"update A03", "ADT^A03", "0", "<none>", name, "Routed^A03"},
      {"update A06", "ADT^A06", "0", "<none>", name, "Routed^A06"},
      {"update A07", "ADT^A07", "0", "<none>", name, "Routed^A07"},
      {"update A08", "ADT^A08", "0", "<none>", name, "Routed^A08"},
      {"update A12", "ADT^A12", "0", "<none>", name, "Routed^A12"},
      {"merge A40", "ADT^A40", "101", "Requiered segment \"MRG\" not found. ", patients, "1"},
      {"cancellation A11", "ADT^A11", "0", "<none>", patients, "0"},
      {"cancellation A38", "ADT^A38", "0", "<none>", patients, "0"},
      {"ADT event without handler", "ADT^A99", "201", "Unable to process event A99.", patients, "1"},
      {"order O01", "ORM^O01", "101", "Unable to find segment ORC.", patients, "1"},
      {"ORM event without handler", "ORM^O02", "201", "Unsupported trigger event: O02.", patients, "1"},
      {"report R01", "ORU^R01", "101", "Unable to find PDF Data.", patients, "1"},
      {"ORU event without handler", "ORU^R30", "0", "<none>", patients, "1"},
      {"type without handler", "QRY^A19", "200", "Message code QRY is not supperted.", patients, "1"},
      // The write right is checked before the event is looked up.
      {"partner without hl7_writeto", "ORM^O02", "0", "<none>", patients, "1", "MOD"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the patient before each case. The answer is 0 when the table is empty, as in the
    // first round or after a cancellation row, and 205 when the patient is still there. Both leave
    // 4711 in place, and any other code stops the test.
    TADT admission;
    admission.name = "Admitted^A01";
    const std::string admitted = fx_.SendAck(admission.Text()).Code();
    ASSERT_TRUE(admitted == "0" || admitted == "205") << admitted;
    TADT message;
    message.type = c.type;
    message.application = c.application;
    // substr(4) skips the three-letter type and its caret, so "ADT^A02" gives the name
    // "Routed^A02". Each update row thus writes a name no earlier row used, and an update that did
    // nothing would leave the old name and fail the comparison.
    message.name = "Routed^" + c.type.substr(4);
    const TAck ack = fx_.SendAck(message.Text());
    EXPECT_EQ(ack.Code(), c.code) << ack.raw;
    EXPECT_EQ(ack.ErrorText(), c.errorText);
    EXPECT_EQ(fx_.Value(c.sql), c.value);
  }
}

// Calls CheckRequired directly on messages built in memory, without the listener or the database.
TEST_F(HL7ControlTest, RequiredCheckTexts) {
  // One list per segment, in the order of the segment names passed below: the first belongs to
  // EVN, the second to PID, the third to PV1. The lists and the names must stay in step.
  const std::vector<std::vector<std::int32_t>> admission = {{100}, {106, 108, 111}, {132}};
  struct TCase {
    std::vector<std::string> segments;
    std::vector<std::vector<std::int32_t>> items;
    bool ok;
    std::string text;
  };
  // Failures are collected rather than stopping at the first: the second row drops the last PID
  // value and the whole PV1 segment, and gets both messages in one text. The comparison is exact,
  // including the trailing blank after "has no value." and after a missing segment, which the
  // message for an unknown item does not have.
  const std::vector<TCase> cases = {
      {{"EVN|A01|20260101", "PID|1||4711||Doe^J||19700101|F", "PV1|1|I"}, admission, true, ""},
      {{"EVN|A01|20260101", "PID|1||4711||Doe^J||19700101"},
       admission,
       false,
       "Requiered field \"111\" has no value. Requiered segment \"PV1\" not found. "},
      {{"PID|1||4711||Doe^J||19700101|F", "PV1|1|I"},
       admission,
       false,
       "Requiered segment \"EVN\" not found. "},
      // An item the segment does not hold at all.
      {{"EVN|A01|20260101", "PID|1||4711||Doe^J||19700101|F", "PV1|1|I"},
       {{100}, {106, 211}, {132}},
       false,
       "Requiered field \"211\" not found."},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<THL7Message> message = hl7test::MessageOf(c.segments);
    std::string text;
    EXPECT_EQ(THL7Control::CheckRequired(*message, {"EVN", "PID", "PV1"}, c.items, text), c.ok);
    EXPECT_EQ(text, c.text);
  }
}

// Follows one unknown sender through its states: registered as pending, met again while pending,
// activated, and finally a sender whose row cannot be inserted.
TEST_F(HL7ControlTest, PendingPartners) {
  fx_.Control().SetAutoAddUsers(true);  // read per message
  TADT adt;
  adt.type = "ADT^A09";
  adt.application = "NEWHIS";
  adt.facility = "NEWWARD";
  const TAck first = fx_.SendAck(adt.Text());
  EXPECT_EQ(first.Code(), "204");
  EXPECT_EQ(first.ErrorText(), "");
  const auto rows = fx_.Database().Query(
      "select status, usertype, roleid, hl7sendfacility, ipaddress, loginname from users where "
      "hl7sendapplication = 'NEWHIS'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2", "HL7Application", kPendingHL7PartnerRoleID, "NEWWARD",
                                               "127.0.0.1", ""}));
  EXPECT_TRUE(TControlFixture::Logged("[HL7Control] Added NEWHIS, 127.0.0.1 as pending user"));
  // The id links the user row to its settings, and is used again below to activate the partner.
  const std::string id = fx_.Value("select id from users where hl7sendapplication = 'NEWHIS'");
  EXPECT_EQ(fx_.Value("select setting from usersettings where userid = '" + id +
                      "' and module = 'extuser' and name = 'mwladdstudyuid'"),
            "t");

  // A repeated message is refused as before but must find the pending row. The count takes rows of
  // every status, so a second registration would show as 2.
  EXPECT_EQ(fx_.SendAck(adt.Text()).Code(), "204");
  EXPECT_EQ(fx_.Count("select count(*) from users where hl7sendapplication = 'NEWHIS'"), 1);
  EXPECT_TRUE(TControlFixture::Logged("[HL7Control] Pending user already exists!"));

  // Activated by an administrator, the sender gets through.
  schematest::RunStatements(fx_.Database().Path(), {"update users set status = 1 where id = '" + id + "'"});
  // The status was changed directly in the database while the control was running, so the partner
  // must be looked up anew for this message. 201 means the header check passed and only the event
  // A09 was refused.
  EXPECT_EQ(fx_.SendAck(adt.Text()).Code(), "201");

  // Texts longer than their columns fail the insert: answered, no row.
  adt.application = std::string(300, 'A');
  EXPECT_EQ(fx_.SendAck(adt.Text()).Code(), "204");
  EXPECT_TRUE(TControlFixture::Logged("[HL7Control] Unable to add AAAA"));
  // NEWHIS has status 1 by now, so a single pending row here could only be the overlong name.
  EXPECT_EQ(fx_.Count("select count(*) from users where status = 2"), 0);
}

// Two first messages of one sender at once leave one pending row.
TEST_F(HL7ControlTest, PendingRegistrationIsSerialised) {
  fx_.Control().SetAutoAddUsers(true);
  TADT adt;
  adt.type = "ADT^A09";
  adt.application = "RACE";
  std::vector<std::thread> senders;
  // Send() opens a connection of its own on each call, so the four messages can be handled at the
  // same time. The threads share adt by reference, which works because they only read it and are
  // joined before it goes out of scope.
  for (int i = 0; i < 4; ++i) senders.emplace_back([&] { fx_.Send(adt.Text()); });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(fx_.Count("select count(*) from users where hl7sendapplication = 'RACE'"), 1);
}

// A partner without "hl7_writeto" is answered AA, and nothing is written.
TEST_F(HL7ControlTest, PartnerWithoutWriteRight) {
  fx_.AddPartner("MOD", "WARD", "127.0.0.1", 1, hl7control::kModalityRole);
  TADT adt;
  // Apart from the application this is the default admission, which stores a patient when HIS
  // sends it. The count of zero therefore depends on the missing right alone.
  adt.application = "MOD";
  const TAck ack = fx_.SendAck(adt.Text());
  EXPECT_EQ(ack.Field("MSA", 1), "AA");
  EXPECT_EQ(fx_.Count("select count(*) from patients"), 0);
  EXPECT_TRUE(TControlFixture::Logged(
      "[HL7Control] Message ignored, partner lacks right hl7_writeto. Sending application: MOD."));
}

TEST_F(HL7ControlTest, ForcedCharacterSets) {
  struct TCase {
    const char* application;
    const char* charset;
    std::string name;  // as sent
    std::string stored;
  };
  // Names are stored as UTF-8: with ISO-8859-1 forced, the byte FC becomes C3 BC. With no forced
  // set, UTF-8 bytes are stored as they came. An unknown set name does not make the message fail,
  // and an ASCII name comes through unchanged.
  const std::vector<TCase> cases = {
      {"LATIN", "ISO-8859-1", "M\xFCller^Hans", "M\xC3\xBCller^Hans"},
      {"UTF", "UTF-8", "M\xC3\xB6ller^Hans", "M\xC3\xB6ller^Hans"},
      {"NONE", "", "M\xC3\xA4ller^Hans", "M\xC3\xA4ller^Hans"},
      {"BOGUS", "NO-SUCH-SET", "Meier^Hans", "Meier^Hans"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.application);
    fx_.AddPartner(c.application, "WARD", "127.0.0.1", 1, hl7control::kHL7Role, c.charset);
    TADT adt;
    adt.application = c.application;
    adt.name = c.name;
    // Each case admits its own patient, CS1 to CS4, because a repeated id would be answered 205.
    // The counter is raised here once per round, and the query below relies on the same value.
    adt.pid3 = "CS" + std::to_string(++n) + "^^^HOSP";
    const TAck ack = fx_.SendAck(adt.Text());
    EXPECT_EQ(ack.Code(), "0") << ack.raw;
    EXPECT_EQ(fx_.Value("select dcm100010 from patients where dcm100020 = 'CS" + std::to_string(n) + "'"),
              c.stored);
  }
}

TEST_F(HL7ControlTest, DeclaredCharacterSets) {
  struct TCase {
    const char* name;
    const char* forced;  // the partner's forced character set
    const char* msh18;
    std::string sent;    // Patient's Name as sent
    std::string code;    // the acknowledgement's condition
    std::string stored;  // "<none>": no patient
  };
  // In the first row F6 DF becomes C3 B6 C3 9F. Its literals are split after \xDF because a hex
  // escape takes in all hex digits that follow, and the "e" of the name would become part of it.
  // Code 102 stands for bytes that do not fit the declared set, 103 for a set that is not known.
  const std::vector<TCase> cases = {
      {"LATIN1", "", "8859/1",
       "Gr\xF6\xDF"
       "e^K\xE4the",
       "0",
       "Gr\xC3\xB6\xC3\x9F"
       "e^K\xC3\xA4the"},
      {"CYRILLIC", "", "8859/5", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD", "0",
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      // 山田 is 3B 33 45 44 in JIS X 0208; the sender escaped nothing, as
      // none of these bytes is a delimiter.
      {"JIS", "", "ISO IR87",
       "\x1B$B;3ED\x1B(B^\x1B$B"
       "B@O:\x1B(B",
       "0", "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E"},
      {"UTF8", "", "UNICODE UTF-8", "M\xC3\xB6ller^Hans", "0", "M\xC3\xB6ller^Hans"},
      // Declared UTF-8, sent as Latin-1: refused, never stored mislabelled.
      {"BADUTF8", "", "UNICODE UTF-8", "M\xF6ller^Hans", "102", "<none>"},
      {"UNKNOWN", "", "EBCDIC", "Meier^Hans", "103", "<none>"},
      // A forced character set wins over MSH-18.
      {"FORCED", "ISO-8859-1", "UNICODE UTF-8", "M\xFCller^Hans", "0", "M\xC3\xBCller^Hans"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.AddPartner(c.name, "WARD", "127.0.0.1", 1, hl7control::kHL7Role, c.forced);
    TADT adt;
    adt.application = c.name;
    adt.name = c.sent;
    adt.charset = c.msh18;
    adt.pid3 = "MS" + std::to_string(++n) + "^^^HOSP";
    const TAck ack = fx_.SendAck(adt.Text());
    EXPECT_EQ(ack.Code(), c.code) << ack.raw;
    const std::string stored =
        fx_.Value("select dcm100010 from patients where dcm100020 = 'MS" + std::to_string(n) + "'");
    EXPECT_EQ(stored, c.stored);
    // A refusal must name the field at fault. Only "MSH-18" is looked for, so the rest of the
    // wording may change.
    if (c.code != "0") {
      EXPECT_NE(ack.ErrorText().find("MSH-18"), std::string::npos) << ack.raw;
    }
  }
}

// An acknowledgement is written in the character set of the message it
// answers (the partner's forced set first) and declares it in MSH-18: the
// texts it quotes are bytes of that set, never of another one.
TEST_F(HL7ControlTest, AcknowledgementsAreWrittenInTheSetTheyDeclare) {
  fx_.AddPartner("FORCED", "WARD", "127.0.0.1", 1, hl7control::kHL7Role, "ISO-8859-1");
  // The two admissions store one patient sent in Latin-1 and one sent without MSH-18. Most rows
  // below send one of them again, which makes the control quote the patient id in its answer.
  TADT admit;
  admit.charset = "8859/1";
  admit.pid3 =
      "FCS\xC4"
      "1^^^HOSP";
  admit.name =
      "Gr\xF6\xDF"
      "e^K\xE4the";
  ASSERT_EQ(fx_.SendAck(admit.Text()).Code(), "0");
  TADT utf8;
  utf8.pid3 =
      "FCS\xC3\x96"
      "2^^^HOSP";
  ASSERT_EQ(fx_.SendAck(utf8.Text()).Code(), "0");

  struct TCase {
    std::string name;
    TADT message;
    std::string msh18;  // the acknowledgement's
    std::string code;
    // This and the next member hold the same character in two encodings. For the letter C4 in
    // Latin-1 the other form is C3 84, so an answer written in the wrong set fails both checks.
    std::string quoted;    // bytes it carries
    std::string wrongSet;  // bytes it must not carry
  };
  // Takes the message by value, so each row changes a copy, and admit and utf8 stay as they were
  // for the rows that follow.
  auto with = [](TADT adt, auto change) {
    change(adt);
    return adt;
  };
  const std::vector<TCase> cases = {
      {"duplicate admission", with(admit, [](TADT& m) { m.control = "MSG0002"; }), "8859/1", "205",
       "\"FCS\xC4"
       "1\"",
       "FCS\xC3\x84"},
      {"cancellation refused, quoting the name",
       with(admit,
            [](TADT& m) {
              // The refusal quotes the patient's name inside a text, where its "^" would be read
              // as a component separator. It is therefore expected as the HL7 escape \S\.
              m.type = "ADT^A11";
              m.control = "MSG0003";
              m.visit = "V2";
            }),
       "8859/1", "207",
       "\"Gr\xF6\xDF"
       "e\\S\\K\xE4the\"",
       "Gr\xC3\xB6"},
      {"forced set over MSH-18",
       with(admit,
            [](TADT& m) {
              // The bytes are Latin-1 although MSH-18 claims UTF-8. The answer declares 8859/1,
              // the HL7 name for the partner's forced ISO-8859-1.
              m.application = "FORCED";
              m.charset = "UNICODE UTF-8";
              m.control = "MSG0004";
            }),
       "8859/1", "205",
       "\"FCS\xC4"
       "1\"",
       "FCS\xC3\x84"},
      {"unknown sender, refused at the header",
       with(admit,
            [](TADT& m) {
              // No partner has this name, so no forced set applies. The answer must take its
              // character set from MSH-18 even though the sender was not identified.
              m.application = "KL\xD6";
              m.control = "MSG0005";
            }),
       "8859/1", "204", "\"KL\xD6\"", "KL\xC3\x96"},
      {"no MSH-18: UTF-8, declared", with(utf8, [](TADT& m) { m.control = "MSG0006"; }), "UNICODE UTF-8",
       "205",
       "\"FCS\xC3\x96"
       "2\"",
       "FCS\xD6"},
      // A set the server cannot read is answered in UTF-8: the request's
      // bytes it quotes cannot be told, and are not passed on.
      {"unreadable set",
       with(admit,
            [](TADT& m) {
              m.charset = "EBCDIC";
              // The byte F6 in the control id cannot be converted, so MSA-2 returns EF BF BD, the
              // UTF-8 form of the replacement character U+FFFD.
              m.control = "MSG\xF6";
            }),
       "UNICODE UTF-8", "103", "|MSG\xEF\xBF\xBD|", "MSG\xF6"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = fx_.SendAck(c.message.Text());
    EXPECT_EQ(ack.Code(), c.code) << ack.raw;
    // The header is split by hand from the raw bytes, without the conversion a reader might apply.
    const std::string msh = ack.raw.substr(0, ack.raw.find('\r'));
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t bar = msh.find('|', from);
      // For the last field bar is npos, and the huge length makes substr stop at the end of the
      // string.
      fields.push_back(msh.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // The first bar is itself MSH-1, so fields[1] is MSH-2 and fields[17] is MSH-18. At least 18
    // entries are needed before that index may be read.
    ASSERT_GT(fields.size(), 17u) << ack.raw;
    EXPECT_EQ(fields[17], c.msh18) << ack.raw;
    EXPECT_NE(ack.raw.find(c.quoted), std::string::npos) << ack.raw;
    EXPECT_EQ(ack.raw.find(c.wrongSet), std::string::npos) << ack.raw;
  }
}

// The fixture has already started the control, and from then on port and address are fixed. A
// refused call must leave the old setting: GetPort() still returns the configured "0", not the
// port the system assigned.
TEST_F(HL7ControlTest, SettersWhileRunning) {
  EXPECT_THROW(fx_.Control().SetPort("1"), EServerException);
  EXPECT_THROW(fx_.Control().SetBindAddress("0.0.0.0"), EServerException);
  EXPECT_EQ(fx_.Control().Server().GetPort(), "0");
  EXPECT_TRUE(fx_.Control().GetActive());
}

TEST_F(HL7ControlTest, MappingRuleIsPublishedOnce) {
  const std::string rule = R"({"version": 1, "mapping": []})";
  // Remembers the mapper in use. The comparisons below show that neither an unchanged text nor a
  // rule that fails to parse replaces it.
  const auto before = HL7ToDICOMMapper();
  fx_.Control().SetWorklistMappingRule("");  // the text held already
  EXPECT_EQ(HL7ToDICOMMapper(), before);
  EXPECT_THROW(fx_.Control().SetWorklistMappingRule("{not json"), EHL7Exception);
  EXPECT_EQ(HL7ToDICOMMapper(), before);
  // The rejected text must not be kept either, or the stored rule would no longer match the mapper
  // in use.
  EXPECT_EQ(fx_.Control().GetWorklistMappingRule(), "");
}

TEST_F(HL7ControlTest, MappedValues) {
  std::unique_ptr<THL7Message> message =
      hl7test::MessageOf({"EVN|A08|20260101", "PID|1||77^^^ISS||Doe^Jane||19700101|F", "PV1|1|I"});
  // The "stale" entries show that each slot is overwritten. The third tag finds no value in this
  // message and must become "" instead of keeping the old text.
  std::vector<std::string> values(3, "stale");
  fx_.Control().GetMappedValues(*message, {0x00100020, 0x00100021, 0x00380010}, values);
  EXPECT_EQ(values, (std::vector<std::string>{"77", "ISS", ""}));
  // The caller sizes the result: two tags with one slot are refused with an exception.
  std::vector<std::string> one(1);
  EXPECT_THROW(fx_.Control().GetMappedValues(*message, {0x00100020, 0x00100021}, one), EHL7Exception);
}

// Debian's mllp_send as the partner: the acknowledgement it prints.
TEST_F(HL7ControlTest, MllpSendPeer) {
  testsupport::TTempDir dir;
  const std::string file = dir.Path() + "a01.hl7";
  TADT adt;
  std::string text = adt.Text();
  // The file gets newlines in place of the carriage returns that end HL7 segments, and --loose
  // lets mllp_send accept that form.
  for (char& c : text)
    if (c == '\r') c = '\n';
  testsupport::WriteFile(file, text);
  // The time limit keeps a missing answer from blocking the whole test run.
  const auto run = testsupport::Shell("timeout 60 mllp_send --loose -f " + file + " -p " +
                                      std::to_string(fx_.Port()) + " 127.0.0.1");
  EXPECT_NE(run.output.find("MSA|AA|MSG0001|"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("|0^Message accepted^HL70357"), std::string::npos);
  EXPECT_NE(run.output.find("|P|2.3.1"), std::string::npos);
  EXPECT_NE(run.output.find("|ACK^A01^ACK|"), std::string::npos);
  EXPECT_EQ(run.output.find("ERR|"), std::string::npos);
}

}  // namespace
