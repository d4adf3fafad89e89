// The "ris", "hangprot" and "admin" modules' DICOM-level commands in
// process over a real database: RIS rows posted and read as DICOM objects
// made by DCMTK's dump2dcm from the dump files in fixtures/, the rules of
// performed steps, the worklist those rows feed, hanging protocols and the
// administrators' hook that ages a series, with every failure answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RESTFixture.h"
#include "archive/DicomDBFind.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "rest/base/RESTComunication.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

using resttest::TReply;
using resttest::TRequest;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WriteFile;

// UID under which the mpps fixtures are stored. The create answer returns it as its id, and the
// PUT and GET paths use it, so it must stay equal to the UID written in those dump files.
constexpr const char* kMppsUID = "1.2.826.0.1.3680043.2.1125.76.2";
// UID the hangprot fixture is stored under. Like the UID above it is written in the dump file too,
// so both places must change together.
constexpr const char* kProtocolUID = "1.2.826.0.1.3680043.2.1125.76.3";

// A DICOM body made from a fixture dump: lines beginning with one of
// `drop` (after the indentation) left out, `add` appended.
struct TDicomSpec {
  // Name of a dump in fixtures/, without directory and without the ".dump" ending that Made
  // appends.
  std::string fixture;
  // Each entry is a prefix, not a whole tag: "(0040,0009)" removes one attribute, "(0002," removes
  // every line of that group.
  std::vector<std::string> drop = {};
  // Whole dump lines put after the last line of the fixture. To replace a value, name its tag in
  // `drop` and give the new line here, or the dump holds the attribute twice.
  std::vector<std::string> add = {};
  /// The dataset alone (no preamble, no meta information).
  bool bare = false;
};

// Joins the gtest fixture with the REST harness, so a test sends requests with Send and looks into
// the same database through DB() and Database(). Bodies come from dump files by way of Made,
// answers go through Parse and Value, and rows are read with Sql.
class RESTDicomModules : public ::testing::Test, public resttest::TRESTTest {
 protected:
  // The two globals live for the whole suite. They are torn down in the reverse of this order,
  // which a further global should follow too.
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateGlobalAccessLog();
  }
  static void TearDownTestSuite() {
    DestroyGlobalAccessLog();
    DestroyGlobalIDGenerator();
  }

  void SetUp() override {
    // Every DICOM body taken from a fixture needs dump2dcm, so the tool is looked for before any
    // session is made.
    if (Shell("command -v dump2dcm").status != 0) VR_TOOL_MISSING("DCMTK's dump2dcm is missing");
    // Holds the rights for all three modules, so a refusal under this session comes from the
    // request itself and not from a missing right.
    full_ = MakeSession({"web_access", "ris_readfrom", "ris_writeto", "ris_delete", "pacs_readhangprot",
                         "pacs_writehangprot", "admin_isadmin"});
    // May read RIS data and nothing more: the failure table expects 401 for its RIS writes, for
    // both hanging protocol directions and for the admin hook.
    reader_ = MakeSession({"web_access", "ris_readfrom"});
    // Has web access but no module right, which makes even a RIS read answer 401.
    none_ = MakeSession({"web_access"});
  }

  // Edits the fixture's text line by line, writes it to a numbered file, converts that with
  // dump2dcm and returns the bytes of the result. Working on the text lets a test leave out or
  // change one attribute without a dump file of its own.
  std::string Made(const TDicomSpec& spec) {
    const std::string dump =
        ReadFile(std::string(VR_TEST_SOURCE_DIR) + "/fixtures/" + spec.fixture + ".dump");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns a string.
    EXPECT_FALSE(dump.empty()) << spec.fixture;
    std::string text;
    std::size_t start = 0;
    while (start < dump.size()) {
      std::size_t end = dump.find('\n', start);
      // A last line without a line break ends at the end of the text; start then becomes size + 1
      // and the loop stops.
      if (end == std::string::npos) end = dump.size();
      const std::string line = dump.substr(start, end - start);
      start = end + 1;
      // For an empty or blank line find_first_not_of gives npos, and substr would throw on that.
      // The min turns it into the line's length, so the trimmed text is empty.
      const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      // rfind(d, 0) == 0 tests for a prefix at position 0. As the indentation is already gone, a
      // tag matches inside sequence items as well as at the top level: "(0040,0009)" thus reaches
      // a member of a sequence, and a tag present at both levels is dropped at both.
      const bool dropped = std::any_of(spec.drop.begin(), spec.drop.end(),
                                       [&](const std::string& d) { return trimmed.rfind(d, 0) == 0; });
      if (!dropped) text += line + "\n";
    }
    for (const std::string& line : spec.add) text += line + "\n";
    // The counter gives each body its own pair of files (1.dump and 1.dcm, then 2.dump and 2.dcm),
    // so a test can build many bodies in one directory without overwriting an earlier one.
    const std::string base = dir_.Path() + std::to_string(++made_);
    WriteFile(base + ".dump", text);
    // +te writes explicit VR little endian. -F writes the dataset without preamble and file meta
    // information, which is how `bare` takes effect.
    const testsupport::TRun run =
        Shell("dump2dcm +te " + std::string(spec.bare ? "-F " : "") + base + ".dump " + base + ".dcm");
    EXPECT_EQ(run.status, 0) << run.output;
    return ReadFile(base + ".dcm");
  }
  // The fixture unchanged, as a complete file with its meta information.
  std::string Dicom(const std::string& fixture) { return Made(TDicomSpec{fixture}); }

  TReply SendDicom(const std::string& method, const std::string& path, const std::string& body,
                   TSessionInfo* session, const std::string& type = "application/dicom") {
    TRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.contentType = type;
    return Send(request, session);
  }
  // Sets neither method nor body, so the request goes out with the defaults of TRequest. `params`
  // are "name=value" strings.
  TReply Get(const std::string& path, TSessionInfo* session, std::vector<std::string> params = {}) {
    TRequest request;
    request.path = path;
    request.params = std::move(params);
    return Send(request, session);
  }

  // The order of the patient RIS76 as the fixtures hold it; answers the
  // patient's server ID.
  std::string PostOrder() {
    // The patient goes first because the other rows refer to it: a request for an unknown patient
    // is refused with 412, as the failure table shows.
    const TReply patient = SendDicom("POST", "json/ris/patients", Dicom("patients"), full_.get());
    EXPECT_EQ(patient.status, 201) << patient.body;
    // Each name is both the table segment of the path and the name of the fixture posted to it.
    for (const char* table : {"visit", "imagservrequ", "requesproced", "scheprocstep"}) {
      const TReply reply = SendDicom("POST", std::string("json/ris/") + table, Dicom(table), full_.get());
      EXPECT_EQ(reply.status, 201) << table << ": " << reply.body;
    }
    // Tests compare this ID with the serverpatid columns of the rows posted after the patient.
    return IdOf(patient);
  }

  // The json value() call throws when it is used on something that is no object, so a failure
  // answer whose rsp has another type gives an empty string here instead of an exception.
  static std::string IdOf(const TReply& reply) {
    const auto& rsp = reply.json["rsp"];
    return rsp.is_object() ? rsp.value("id", std::string()) : std::string();
  }

  // Reads a dataset without preamble or meta information, the form in which the GET routes answer.
  // A complete file, such as the result of Dicom, has to be read with TFileDicomDataset instead.
  static std::unique_ptr<TDicomDataset> Parse(const std::string& bytes) {
    TMemoryStream stream;
    stream.WriteBuffer(std::string_view(bytes));
    // Back to the first byte after writing, so that the load reads the bytes from their start.
    stream.SetPosition(0);
    auto dataset = std::make_unique<TDicomDataset>();
    dataset->LoadFromStream(stream, TExplicitVRLittleEndian);
    EXPECT_EQ(dataset->Status(), TDicomDataset::kOk);
    return dataset;
  }

  // `path` is one tag of eight hex digits, or several joined by "_" to step into a sequence, as in
  // "00400270_00400009".
  static std::string Value(const TDicomDataset& dataset, const std::string& path) {
    return FirstValue(FindElementByTagPath(dataset, path));
  }

  // Returns a single value, so the tests join columns with || to check a whole row at once. In SQL
  // a null makes the joined text null, hence the coalesce to '<null>' where a column may be empty.
  std::string Sql(const std::string& sql) { return Database().QueryValue(sql); }

  testsupport::TTempDir dir_;
  int made_ = 0;
  std::unique_ptr<TSessionInfo> full_, reader_, none_;
};

// Every failure answer of the three modules: situation -> status, code and
// detail, in JSON and, for a few, in XML.
TEST_F(RESTDicomModules, FailureAnswers) {
  const std::string patientId = PostOrder();
  // The step is created and then completed here, so the case "stored MPPS no longer IN PROGRESS"
  // finds a finished one, and the checks after the table can tell that nothing changed it.
  ASSERT_EQ(SendDicom("POST", "json/ris/mpps", Dicom("mpps-inprogress"), full_.get()).status, 201);
  ASSERT_EQ(
      SendDicom("PUT", std::string("json/ris/mpps/") + kMppsUID, Dicom("mpps-completed"), full_.get()).status,
      200);
  // Stored once beforehand so that the case "protocol stored twice" meets an existing UID.
  ASSERT_EQ(SendDicom("POST", "json/hangprot", Dicom("hangprot"), full_.get()).status, 201);
  // A visit written through the table route without any patient ID in its
  // dataset, and one without stored dataset.
  TRequest tableVisit;
  tableVisit.method = "POST";
  tableVisit.path = "json/ris/db/visit";
  // The row has an admission ID and a patient but no patient ID attribute. The case "no patient ID
  // in a visit update" targets it by the key ADMDB with a body that lacks the attribute as well,
  // so neither side can supply it.
  tableVisit.body = R"({"dataset":{"dcm380010":["ADMDB"],"serverpatid":[")" + patientId + R"("]}})";
  ASSERT_EQ(Send(tableVisit, full_.get()).status, 201);
  {
    // Inserted straight into the table, past the REST routes, so that no dataset is stored with
    // the row. Reading it must give 500 and not 404, as the row itself exists.
    std::unique_ptr<TRepDataset> row = DB().NewDataset("visit");
    row->FindItem("dcm380010")->SetAsString("NODATA");
    row->FindItem("serverpatid")->SetAsString(patientId);
    ASSERT_TRUE(DB().InsertDataset("visit", *row));
  }
  // The lambda is called on the spot to fill the object within the expression. The result becomes
  // the seriesuid of the hook case that is refused for want of the admin right.
  const std::string series = querytest::StoreObject(DB(), [] {
    querytest::TObject object;
    object.PatientName = "AGE^ING";
    object.PatientID = "AGE1";
    object.StudyUID = "1.2.3.76.1";
    object.SeriesUID = "1.2.3.76.1.1";
    object.Modality = "CT";
    object.SOPInstanceUID = "1.2.3.76.1.1.1";
    object.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2";
    return object;
  }());
  ASSERT_FALSE(series.empty());

  // A valid body shared by several cases. In the cases about rights and media type nothing is
  // wrong with it, so the refusal must come from the session or the header; the truncated case
  // cuts off its last 30 bytes.
  const std::string inProgress = Dicom("mpps-inprogress");
  // A bare dataset whose sequences nest 100 deep, beyond what the reader
  // accepts (undefined lengths, explicit VR little endian).
  std::string nested(
      "\x08\x00\x05\x00"
      "CS\x0a\x00"
      "ISO_IR 100",
      18);
  // Opens 100 levels, each a 12-byte sequence header followed by an 8-byte item header. The
  // lengths are passed to std::string explicitly because the bytes contain zeros, at which a plain
  // C string would end. The literals are split since a hex escape takes in every hex digit after
  // it: "\x00" directly before "CS" would swallow the C.
  for (int level = 0; level < 100; ++level) {
    nested += std::string(
        "\x40\x00\x70\x02"
        "SQ\0\0\xff\xff\xff\xff",
        12);
    nested += std::string("\xfe\xff\x00\xe0\xff\xff\xff\xff", 8);
  }
  // One ordinary element at the innermost level: 8 bytes of header and the 4 bytes of its value,
  // padded with a space to an even length.
  nested += std::string(
      "\x40\x00\x09\x00"
      "SH\x04\x00"
      "SPS ",
      12);
  // Closes each of the 100 levels with an item delimiter and a sequence delimiter, 8 bytes each.
  // The body is therefore complete, and its refusal is not that of a truncated one.
  for (int level = 0; level < 100; ++level)
    nested += std::string(
        "\xfe\xff\x0d\xe0\0\0\0\0"
        "\xfe\xff\xdd\xe0\0\0\0\0",
        16);
  // Six characters over the limit of 64 that the expected message names.
  const std::string longAdmission(70, 'A');

  // Spelled out by the cases that set `params`, because aggregate initialization cannot skip the
  // `type` member before it.
  const std::string dicom = "application/dicom";
  // One request and its expected answer. `detail` is the variable part handed to FailureMessage,
  // empty where the failure has none.
  struct TCase {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    TSessionInfo* session;
    int status;
    int code;
    std::string detail;
    std::string type = "application/dicom";
    std::vector<std::string> params = {};
  };
  const std::string mppsPath = std::string("json/ris/mpps/") + kMppsUID;
  const std::string hook = "json/admin/autotestingsetserieslastupdate";
  // All cases run against the rows prepared above, in this order, and each must be refused without
  // leaving a trace. Keys are therefore chosen with care: the posted-twice cases reuse the
  // fixtures' own keys to collide, while the request for the unknown patient NOBODY takes a new
  // accession number X, so that it does not collide with the stored request. A case that succeeded
  // would also upset the row counts after the loop.
  const TCase cases[] = {
      {"insert without the write right", "POST", "json/ris/mpps", inProgress, reader_.get(), 401,
       fcUnauthorized, ""},
      {"read without the read right", "GET", mppsPath, "", none_.get(), 401, fcUnauthorized, ""},
      {"update without the write right", "PUT", mppsPath, inProgress, reader_.get(), 401, fcUnauthorized, ""},
      {"media type", "POST", "json/ris/mpps", inProgress, full_.get(), 501, fcUnsupportedContentType, "",
       "application/json"},
      {"empty body", "POST", "json/ris/mpps", "", full_.get(), 412, fcMissingValues, ""},
      {"empty body of an update", "PUT", mppsPath, "", full_.get(), 412, fcMissingValues, ""},
      {"body not DICOM", "POST", "json/ris/mpps", "This is no DICOM object, only some words.", full_.get(),
       500, fcDicomProcessError, ""},
      {"truncated Part 10 file", "POST", "json/ris/mpps", inProgress.substr(0, inProgress.size() - 30),
       full_.get(), 500, fcDicomProcessError, ""},
      {"sequences nested too deep", "POST", "json/ris/mpps", nested, full_.get(), 500, fcDicomProcessError,
       ""},
      {"new MPPS not IN PROGRESS", "POST", "json/ris/mpps", Dicom("mpps-completed"), full_.get(), 412,
       fcInavlidValue, "DICOM data element 00400252 has not the required value IN PROGRESS."},
      {"new MPPS not IN PROGRESS, table in upper case", "POST", "json/ris/MPPS", Dicom("mpps-completed"),
       full_.get(), 412, fcInavlidValue,
       "DICOM data element 00400252 has not the required value IN PROGRESS."},
      {"required sequence member missing", "POST", "json/ris/scheprocstep",
       Made({"scheprocstep", {"(0040,0009)"}, {}}), full_.get(), 412, fcMissingValues,
       "DICOM data element dcm400100_400009 not found."},
      {"required attribute missing", "POST", "json/ris/imagservrequ",
       Made({"imagservrequ", {"(0040,2004)"}, {}}), full_.get(), 412, fcMissingValues,
       "DICOM data element dcm402004 not found."},
      {"required id missing in an update", "PUT", mppsPath, Made({"mpps-completed", {"(0008,0018)"}, {}}),
       full_.get(), 412, fcMissingValues, "DICOM data element dcm080018 not found."},
      {"stored MPPS no longer IN PROGRESS", "PUT", mppsPath, Dicom("mpps-completed"), full_.get(), 412,
       fcInavlidValue, "Existing DICOM dataset status is :COMPLETED."},
      {"dataset map refuses an identifier", "POST", "json/ris/visit",
       Made({"visit", {"(0038,0010)"}, {"(0038,0010) LO [" + longAdmission + "]"}}), full_.get(), 500,
       fcDBAddError,
       "Error: A ID value is too long. Table: visit, Field: dcm380010,  Value: " + longAdmission +
           ", max length: 64."},
      {"no patient ID in a visit", "POST", "json/ris/visit", Made({"visit", {"(0010,0020)"}, {}}),
       full_.get(), 501, fcNotImplemented, ""},
      {"no patient ID in a visit update", "PUT", "json/ris/visit/ADMDB",
       Made({"visit", {"(0010,0020)", "(0038,0010)"}, {"(0038,0010) LO [ADMDB]"}}), full_.get(), 412,
       fcDicomProcessError, ""},
      {"patient of a request unknown", "POST", "json/ris/imagservrequ",
       Made({"imagservrequ",
             {"(0010,0020)", "(0008,0050)"},
             {"(0010,0020) LO [NOBODY]", "(0008,0050) SH [X]"}}),
       full_.get(), 412, fcParameterError, ""},
      {"request posted twice", "POST", "json/ris/imagservrequ", Dicom("imagservrequ"), full_.get(), 409,
       fcDuplicatedID, "Dataset already exists."},
      {"patient posted twice", "POST", "json/ris/patients", Dicom("patients"), full_.get(), 409,
       fcDuplicatedID, "Dataset already exists."},
      {"row to update not found", "PUT", "json/ris/mpps/1.2.3.4.5", Dicom("mpps-completed"), full_.get(), 412,
       fcDicomProcessError, ""},
      {"row to read not found", "GET", "json/ris/mpps/1.2.3.4.5", "", full_.get(), 404, fcNotFoundPacs, ""},
      {"row without stored dataset", "GET", "json/ris/visit/NODATA", "", full_.get(), 500,
       fcDicomProcessError, ""},
      {"protocol without the write right", "POST", "json/hangprot", Dicom("hangprot"), reader_.get(), 401,
       fcUnauthorized, ""},
      {"protocol without the read right", "GET", std::string("json/hangprot/") + kProtocolUID, "",
       reader_.get(), 401, fcUnauthorized, ""},
      {"protocol stored twice", "POST", "json/hangprot", Dicom("hangprot"), full_.get(), 500, fcFailedUpdate,
       ""},
      {"protocol not found", "GET", "json/hangprot/1.2.3.4.5", "", full_.get(), 404, fcNotFoundPacs, ""},
      {"protocol body not DICOM", "POST", "json/hangprot", "nothing", full_.get(), 500, fcDicomProcessError,
       ""},
      {"hook without admin right",
       "GET",
       hook,
       "",
       reader_.get(),
       401,
       fcUnauthorized,
       "",
       dicom,
       {"seriesuid=" + series, "days=7"}},
      {"hook for an unknown series",
       "GET",
       hook,
       "",
       full_.get(),
       404,
       fcNoDataset,
       "",
       dicom,
       {"seriesuid=9.9.9", "days=7"}},
  };
  // The checks are EXPECTs, so one wrong answer does not hide those after it, and the trace names
  // the case that failed.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRequest request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    request.contentType = c.type;
    request.params = c.params;
    const TReply reply = Send(request, c.session);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code, c.code) << reply.body;
    // The expected text is built from code and detail, so the table pins these two and not the
    // general wording of a failure.
    EXPECT_EQ(reply.msg, FailureMessage(static_cast<TFailureCode>(c.code), c.detail));
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  }
  // Nothing of the refused writes reached the tables; the refused update
  // left the step as it was.
  EXPECT_EQ(Sql("select count(*) from mpps"), "1");
  // The three are the fixture's visit, ADMDB from the table route and NODATA inserted directly; a
  // fourth would come from a refused case.
  EXPECT_EQ(Sql("select count(*) from visit"), "3");
  EXPECT_EQ(Sql("select count(*) from imagservrequ"), "1");
  EXPECT_EQ(Sql("select count(*) from hanginprotoc"), "1");
  EXPECT_EQ(Sql("select dcm400252 from mpps"), "COMPLETED");
  // Still one row although the same patient was posted a second time.
  EXPECT_EQ(Sql("select count(*) from patients where dcm100020 = 'RIS76'"), "1");

  // The XML branch answers the same failures in its envelope.
  TReply xml = SendDicom("POST", "xml/ris/mpps", Dicom("mpps-completed"), full_.get());
  EXPECT_EQ(xml.status, 412);
  EXPECT_EQ(xml.contentType, "text/xml; charset=utf-8");
  // The XML is searched as text, not parsed, so these checks depend on how the attribute is
  // written, quotes included.
  EXPECT_NE(xml.body.find("code=\"19\""), std::string::npos) << xml.body;
  EXPECT_NE(xml.body.find("DICOM data element 00400252 has not the required value IN PROGRESS."),
            std::string::npos)
      << xml.body;
  xml = SendDicom("PUT", "xml/ris/mpps/" + std::string(kMppsUID), Dicom("mpps-completed"), full_.get());
  EXPECT_EQ(xml.status, 412);
  EXPECT_NE(xml.body.find("Existing DICOM dataset status is :COMPLETED."), std::string::npos) << xml.body;
  xml = Get("xml/ris/mpps/1.2.3.4.5", full_.get());
  EXPECT_EQ(xml.status, 404);
  EXPECT_NE(xml.body.find("code=\"14\""), std::string::npos) << xml.body;
}

// Segments and methods the modules do not answer.
TEST_F(RESTDicomModules, UnansweredRoutes) {
  // These answers are checked through errorMessage, not through the code and msg that the failure
  // table compares.
  struct TCase {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* error;
  };
  // The expected text names the segment that found no handler. A POST to a protocol UID differs:
  // the segment is known for other methods, so it answers 405 and names the method too.
  const TCase cases[] = {
      {"unregistered table", "POST", "json/ris/users", 404, "Function not found: users"},
      {"delete of a DICOM route", "DELETE", "json/ris/mpps/1.2.3", 404, "Function not found: mpps"},
      {"list of a DICOM route", "GET", "json/ris/mpps", 404, "Function not found: mpps"},
      {"misspelt table route of the protocols", "GET", "json/hangprot/dbx", 404, "Function not found: dbx"},
      {"protocol posted to a UID", "POST", "json/hangprot/1.2.3", 405, "Method not allowed: POST 1.2.3"},
      {"hook by POST", "POST", "json/admin/autotestingsetserieslastupdate", 404,
       "Function not found: autotestingsetserieslastupdate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with full rights, so that no answer here can be a missing right.
    const TReply reply = SendDicom(c.method, c.path, "", full_.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.errorMessage, c.error);
  }
}

// A performed step goes in "IN PROGRESS", takes the name of its known
// patient, may be completed once and is then kept; the rows are those the
// DICOM services read.
TEST_F(RESTDicomModules, PerformedStepsKeepTheirStatusRules) {
  const std::string patientId = PostOrder();
  TReply created = SendDicom("POST", "json/ris/mpps", Dicom("mpps-inprogress"), full_.get());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(IdOf(created), kMppsUID);
  // Joins four columns into one text. The last column takes its value from inside a sequence:
  // dcm400270_400009 is element 00400009 in an item of 00400270.
  EXPECT_EQ(
      Sql("select dcm400252 || '|' || serverpatid || '|' || dcm100010 || '|' || dcm400270_400009 from mpps"),
      "IN PROGRESS|" + patientId + "|Ris^Rest|SPS76");

  TReply stored = Get(std::string("json/ris/mpps/") + kMppsUID, full_.get());
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.contentType, "application/dicom");
  // The dataset alone, as stored: no preamble and no meta information.
  ASSERT_GT(stored.body.size(), 132u);
  // A DICOM file has "DICM" at bytes 128 to 131, after the preamble. The size check before this
  // makes sure that those four bytes exist, so the comparison cannot pass merely because the
  // answer is short.
  EXPECT_NE(stored.body.substr(128, 4), "DICM");
  std::unique_ptr<TDicomDataset> dataset = Parse(stored.body);
  EXPECT_EQ(Value(*dataset, "00100010"), "Ris^Rest");
  // An element of the file meta information, which must not have been stored with the dataset.
  EXPECT_EQ(dataset->FindElement(0x00020003), nullptr);

  TReply completed =
      SendDicom("PUT", std::string("json/ris/mpps/") + kMppsUID, Dicom("mpps-completed"), full_.get());
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(IdOf(completed), kMppsUID);
  // Read again through the route, because the merge has to show in the stored dataset and not just
  // in the table's columns.
  dataset = Parse(Get(std::string("json/ris/mpps/") + kMppsUID, full_.get()).body);
  // Merged: the update's attributes beside the stored ones.
  EXPECT_EQ(Value(*dataset, "00400252"), "COMPLETED");
  EXPECT_NE(dataset->FindElement(0x00400250), nullptr);
  EXPECT_EQ(Value(*dataset, "00400241"), "MOD");
  EXPECT_EQ(Value(*dataset, "00400270_00400009"), "SPS76");
  EXPECT_EQ(Sql("select dcm400252 || '|' || serverpatid || '|' || dcm100010 from mpps"),
            "COMPLETED|" + patientId + "|Ris^Rest");
  // The very body accepted a moment ago is now refused: what counts is the status already stored,
  // which is COMPLETED.
  EXPECT_EQ(
      SendDicom("PUT", std::string("json/ris/mpps/") + kMppsUID, Dicom("mpps-completed"), full_.get()).status,
      412);

  // Another letter case reaches the same table and its status rule, but
  // not the filling of the name.
  const std::string second = "1.2.826.0.1.3680043.2.1125.76.20";
  // The UID is replaced both in the meta information and in the dataset, so the two agree and the
  // step does not collide with the first one.
  TReply upper = SendDicom("POST", "json/ris/MPPS",
                           Made({"mpps-inprogress",
                                 {"(0002,0003)", "(0008,0018)"},
                                 {"(0002,0003) UI [" + second + "]", "(0008,0018) UI [" + second + "]"}}),
                           full_.get());
  EXPECT_EQ(upper.status, 201) << upper.body;
  EXPECT_EQ(Sql("select coalesce(dcm100010, '<null>') || '|' || dcm400252 from mpps where dcm080018 = '" +
                second + "'"),
            "<null>|IN PROGRESS");
  // A step of an unknown patient keeps its missing name.
  const std::string third = "1.2.826.0.1.3680043.2.1125.76.21";
  // An unknown patient does not stop a performed step, whereas an imaging service request for one
  // is refused with 412.
  EXPECT_EQ(SendDicom("POST", "json/ris/mpps",
                      Made({"mpps-inprogress",
                            {"(0002,0003)", "(0008,0018)", "(0010,0020)"},
                            {"(0002,0003) UI [" + third + "]", "(0008,0018) UI [" + third + "]",
                             "(0010,0020) LO [NOBODY]"}}),
                      full_.get())
                .status,
            201);
  EXPECT_EQ(Sql("select coalesce(dcm100010, '<null>') || '|' || coalesce(serverpatid, '<null>') from mpps "
                "where dcm080018 = '" +
                third + "'"),
            "<null>|<null>");

  // The XML branch answers the stored bytes unchanged as well.
  TReply xml = Get(std::string("xml/ris/mpps/") + kMppsUID, full_.get());
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.contentType, "application/dicom");
  // Whole bodies are compared, so the dataset must be byte for byte the same in both branches.
  EXPECT_EQ(xml.body, Get(std::string("json/ris/mpps/") + kMppsUID, full_.get()).body);
  // Each row is searched for anywhere in the list, since the other requests of this test are
  // logged as well and the order is not under test.
  const std::vector<std::string> access = AccessRows();
  for (const char* row : {"restris|mpps|1", "restris|mpps|4", "restris|mpps|3"})
    EXPECT_NE(std::find(access.begin(), access.end(), row), access.end()) << row;
}

// An order posted through the module is the worklist's: the rows joined by
// the worklist finder answer the modality's query.
TEST_F(RESTDicomModules, PostedOrderFeedsTheWorklist) {
  const std::string patientId = PostOrder();
  ASSERT_EQ(patientId.size(), 40u);
  // The fixture carries no such number; it is filled in when the request is posted, so the test
  // can check its length but not a fixed value.
  const std::string filler = Sql("select dcm402017 from imagservrequ where dcm080050 = 'ACC76'");
  EXPECT_EQ(filler.size(), 16u);
  EXPECT_EQ(Sql("select serverpatid from imagservrequ where dcm080050 = 'ACC76'"), patientId);
  EXPECT_EQ(Sql("select serverpatid from visit where dcm380010 = 'ADM76'"), patientId);
  EXPECT_EQ(
      Sql("select dcm400100_400001 || '|' || dcm401001 from scheprocstep where dcm400100_400009 = 'SPS76'"),
      "MOD|RP76");

  // The stored request is the posted one with the filled number.
  TReply stored = Get("json/ris/imagservrequ/ACC76", full_.get());
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.contentType, "application/dicom");
  std::unique_ptr<TDicomDataset> answer = Parse(stored.body);
  // The fixture is a complete file with meta information, so it is loaded with TFileDicomDataset
  // and not with Parse.
  TFileDicomDataset posted;
  {
    const std::string bytes = Dicom("imagservrequ");
    TMemoryStream stream;
    stream.WriteBuffer(std::string_view(bytes));
    stream.SetPosition(0);
    posted.LoadFileFromStream(stream);
  }
  // Comparing sets of tags finds attributes that were lost as well as ones that were added, with
  // 00402017 as the one addition allowed. Just the top level is compared, not the members of
  // sequences.
  std::set<std::uint32_t> expected{0x00402017};
  for (int i = 0; i < posted.GetCount(); ++i) expected.insert(posted.GetElement(i).GetTag());
  std::set<std::uint32_t> got;
  for (int i = 0; i < answer->GetCount(); ++i) got.insert(answer->GetElement(i).GetTag());
  EXPECT_EQ(got, expected);
  for (int i = 0; i < posted.GetCount(); ++i) {
    const std::uint32_t tag = posted.GetElement(i).GetTag();
    // The one attribute whose value may differ from the posted one; its stored value is checked on
    // its own below.
    if (tag == 0x00080005) continue;  // stored in UTF-8
    EXPECT_EQ(FirstValue(answer->FindElement(tag)), FirstValue(&posted.GetElement(i))) << std::hex << tag;
  }
  EXPECT_EQ(Value(*answer, "00402017"), filler);
  EXPECT_EQ(Value(*answer, "00080005"), "ISO_IR 192");

  // Builds a worklist query as a modality would send it: elements without a value ask for that
  // attribute in the answer, and the station "MOD" inside the sequence item restricts the match.
  TDicomDataset keys;
  keys.AddNewElement(0x00100010);
  keys.AddNewElement(0x00080050);
  TDataElement* sequence = keys.AddNewElement(0x00400100);
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00400001)->AddString("MOD");
  item->AddNewElement(0x00400009);
  // AddItem is a member of the sequence class, hence the cast of the element made for a sequence
  // tag. The item is moved in and must not be used afterwards.
  static_cast<TSequenceDataElement*>(sequence)->AddItem(std::move(item));
  TDicomDBMWLFind finder;
  std::unique_ptr<TDatasetList> found = finder.FindDicom(DB(), keys, {});
  // ASSERT, because the lines below read item 0 and need it to exist.
  ASSERT_EQ(found->GetCount(), 1);
  EXPECT_EQ(Value(found->GetItem(0), "00100010"), "Ris^Rest");
  EXPECT_EQ(Value(found->GetItem(0), "00080050"), "ACC76");
  EXPECT_EQ(Value(found->GetItem(0), "00400100_00400009"), "SPS76");

  // An update merges into the stored request and keeps the columns no
  // attribute fills.
  schematest::RunStatements(Database().Path(),
                            {"update imagservrequ set inputdataid = 'INPUT76' where dcm080050 = 'ACC76'"});
  TReply update =
      SendDicom("PUT", "json/ris/imagservrequ/ACC76",
                Made({"imagservrequ", {"(0040,2016)"}, {"(0040,2016) LO [PLACER77]"}}), full_.get());
  EXPECT_EQ(update.status, 200) << update.body;
  // One row shows all four rules: the placer number comes from the update, the filler number is
  // the one given at the first post, inputdataid survives though no attribute carries it, and the
  // patient stays linked.
  EXPECT_EQ(Sql("select dcm402016 || '|' || dcm402017 || '|' || coalesce(inputdataid, '<null>') || '|' || "
                "serverpatid from imagservrequ where dcm080050 = 'ACC76'"),
            "PLACER77|" + filler + "|INPUT76|" + patientId);

  // Only the lower-case segment gets the filler number.
  TReply upper = SendDicom("POST", "json/ris/IMAGSERVREQU",
                           Made({"imagservrequ", {"(0008,0050)"}, {"(0008,0050) SH [ACC77]"}}), full_.get());
  // The new accession number ACC77 avoids the 409 that a second ACC76 would get.
  EXPECT_EQ(upper.status, 201) << upper.body;
  EXPECT_EQ(Sql("select coalesce(dcm402017, '<null>') from imagservrequ where dcm080050 = 'ACC77'"),
            "<null>");

  // Patients by server ID or by "ID\issuer", the id taken as written.
  const std::string withIssuer =
      Made({"patients", {"(0010,0020)"}, {"(0010,0020) LO [RIS78]", "(0010,0021) LO [HOSP]"}});
  ASSERT_EQ(SendDicom("POST", "json/ris/patients", withIssuer, full_.get()).status, 201);
  EXPECT_EQ(Get("json/ris/patients/" + patientId, full_.get()).status, 200);
  EXPECT_EQ(Get("json/ris/patients/RIS76", full_.get()).status, 200);
  // The C++ literal holds a single backslash, the separator between ID and issuer.
  EXPECT_EQ(Get("json/ris/patients/RIS78\\HOSP", full_.get()).status, 200);
  // Here %5C stays three plain characters, so no patient has this ID and the answer is 404.
  EXPECT_EQ(Get("json/ris/patients/RIS78%5CHOSP", full_.get()).status, 404);
  // The table routes decode the same escape.
  EXPECT_EQ(Get("json/ris/db/patients/RIS78%5CHOSP", full_.get()).status, 200);
}

// A text too long for its column is cut there, once logged, and kept
// whole in the stored dataset.
TEST_F(RESTDicomModules, OverLongTextsAreCutInTheirColumnsOnly) {
  // 15 characters. Five of them with four backslashes between make 79, more than the 64 the column
  // takes.
  const std::string phone = "0049-30-1234567";
  std::string phones = phone;
  for (int i = 1; i < 5; ++i) phones += "\\" + phone;
  TReply created = SendDicom("POST", "json/ris/patients",
                             Made({"patients", {}, {"(0010,2154) SH [" + phones + "]"}}), full_.get());
  ASSERT_EQ(created.status, 201) << created.body;
  // Four numbers and three backslashes take 63 characters, so the cut falls right after the fourth
  // backslash and the fifth number is missing from the column.
  EXPECT_EQ(Sql("select dcm102154 from patients where dcm100020 = 'RIS76'"), phones.substr(0, 64));
  EXPECT_EQ(Database().Log().Matching("[DicomToDB] Truncation - Table: patients, Field: dcm102154").size(),
            1u);
  std::unique_ptr<TDicomDataset> stored = Parse(Get("json/ris/patients/RIS76", full_.get()).body);
  TDataElement* numbers = stored->FindElement(0x00102154);
  ASSERT_NE(numbers, nullptr);
  // The dataset still holds all five numbers, so the cut did not reach it.
  EXPECT_EQ(numbers->GetValueCount(), 5);
}

// The table insert of a request fills its number into the column and the
// stored dataset alike.
TEST_F(RESTDicomModules, TableInsertOfARequestFillsTheNumber) {
  const std::string patientId = PostOrder();
  TRequest insert;
  insert.method = "POST";
  insert.path = "json/ris/db/imagservrequ";
  // The raw strings are joined around the patient's ID; each column's value is given as a
  // one-element array. dcm402004 belongs to an attribute that the DICOM route insists on for a
  // request.
  insert.body = R"({"dataset":{"dcm080050":["ACC79"],"serverpatid":[")" + patientId +
                R"("],"dcm402004":["2024-12-14"]}})";
  ASSERT_EQ(Send(insert, full_.get()).status, 201);
  const std::string filler = Sql("select dcm402017 from imagservrequ where dcm080050 = 'ACC79'");
  EXPECT_EQ(filler.size(), 16u);
  std::unique_ptr<TDicomDataset> stored = Parse(Get("json/ris/imagservrequ/ACC79", full_.get()).body);
  // Both places must hold the same number. Two separately generated ones would each pass a check
  // of the length alone.
  EXPECT_EQ(Value(*stored, "00402017"), filler);
}

// Hanging protocols: stored under the UID of the file's meta information
// or a new one, and answered as stored.
TEST_F(RESTDicomModules, HangingProtocolsStoredAndAnswered) {
  TReply created = SendDicom("POST", "json/hangprot", Dicom("hangprot"), full_.get());
  ASSERT_EQ(created.status, 201) << created.body;
  // The id in the answer is the UID to read the protocol by, and must be the one from the file.
  EXPECT_EQ(IdOf(created), kProtocolUID);
  EXPECT_EQ(Sql("select dcm080018 || '|' || dcm720002 || '|' || dcm080016 from hanginprotoc"),
            std::string(kProtocolUID) + "|CHEST76|1.2.840.10008.5.1.4.38.1");

  TReply stored = Get(std::string("json/hangprot/") + kProtocolUID, full_.get());
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.contentType, "application/dicom");
  std::unique_ptr<TDicomDataset> dataset = Parse(stored.body);
  EXPECT_EQ(Value(*dataset, "00080018"), kProtocolUID);
  EXPECT_EQ(Value(*dataset, "00720002"), "CHEST76");
  EXPECT_EQ(Get(std::string("xml/hangprot/") + kProtocolUID, full_.get()).body, stored.body);

  // A bare dataset without UID gets a new one.
  TReply bare =
      SendDicom("PUT", "json/hangprot",
                Made({"hangprot", {"(0002,", "(0072,0002)"}, {"(0072,0002) SH [BARE]"}, true}), full_.get());
  // PUT without a UID in the path creates a protocol just as POST does, hence 201 and not 200.
  ASSERT_EQ(bare.status, 201) << bare.body;
  // The new UID cannot be known beforehand, so it is taken from the answer and used to find the
  // row and the dataset.
  const std::string uid = IdOf(bare);
  EXPECT_FALSE(uid.empty());
  EXPECT_NE(uid, kProtocolUID);
  EXPECT_EQ(Sql("select dcm720002 from hanginprotoc where dcm080018 = '" + uid + "'"), "BARE");
  // The generated UID has to be written into the stored dataset too, not just into the key column.
  EXPECT_EQ(Value(*Parse(Get("json/hangprot/" + uid, full_.get()).body), "00080018"), uid);

  const std::vector<std::string> access = AccessRows();
  EXPECT_NE(std::find(access.begin(), access.end(), "resthp|hangprotcreate|1"), access.end());
  // The text must match the logged name exactly, so "handprotget" has to stay spelled as it is
  // here.
  EXPECT_NE(std::find(access.begin(), access.end(), "resthp|handprotget|3"), access.end());
}

// The hook moves a series' last change back by whole days, for
// administrators only.
TEST_F(RESTDicomModules, HookAgesASeriesForAdministratorsOnly) {
  querytest::TObject object;
  object.PatientName = "AGE^ING";
  object.PatientID = "AGE1";
  object.StudyUID = "1.2.3.76.1";
  object.SeriesUID = "1.2.3.76.1.1";
  object.Modality = "CT";
  object.SOPInstanceUID = "1.2.3.76.1.1.1";
  object.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2";
  querytest::StoreObject(DB(), object);
  // Ticks below the second, which the hook drops.
  schematest::RunStatements(Database().Path(),
                            {"update dicomseries set lastupdate = timestamp "
                             "'2024-03-10 12:34:56.7891' where dcm20000e = '1.2.3.76.1.1'"});
  const std::string hook = "json/admin/autotestingsetserieslastupdate";
  const std::vector<std::string> params = {"seriesuid=1.2.3.76.1.1", "days=7"};
  // Cast to text so that the comparison includes the four digits below the second, which show
  // whether the hook has written the row.
  const std::string when =
      "select cast(lastupdate as varchar(30)) from dicomseries where dcm20000e = '1.2.3.76.1.1'";

  EXPECT_EQ(Get(hook, reader_.get(), params).status, 401);
  // The digits .7891 are still there, so the refused call did not touch the row at all.
  EXPECT_EQ(Sql(when), "2024-03-10 12:34:56.7891");

  TReply moved = Get(hook, full_.get(), params);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json["rsp"]["setserieslastupdate"], "ok") << moved.body;
  // Seven days before 10 March is 3 March; the time of day stays and the fraction becomes zero.
  EXPECT_EQ(Sql(when), "2024-03-03 12:34:56.0000");

  TReply xml = Get("xml/admin/autotestingsetserieslastupdate", full_.get(), params);
  EXPECT_EQ(xml.status, 200);
  EXPECT_NE(xml.body.find("setserieslastupdate"), std::string::npos) << xml.body;
  // The days are taken from the stored time, not from the present, so a second call adds up: 3
  // March less seven days is 25 February, as 2024 is a leap year.
  EXPECT_EQ(Sql(when), "2024-02-25 12:34:56.0000");

  // A missing or malformed count escapes the hook, which the web server
  // answers as a failed request.
  for (const char* days : {"", "seven", "7x"}) {
    // Covers no count, a word, and a number with a letter after it; "7x" must not pass as 7.
    SCOPED_TRACE(days);
    EXPECT_THROW(Get(hook, full_.get(), {"seriesuid=1.2.3.76.1.1", std::string("days=") + days}),
                 std::exception);
  }
  // None of the three bad counts moved the date, so the hook reads the count before it writes.
  EXPECT_EQ(Sql(when), "2024-02-25 12:34:56.0000");
}

}  // namespace
