// The pieces of the WADO service, the structured-report renderer and the
// radiation exposure page that need no server: request parameters, report
// markup against golden files, the dose statement and its CSV, and the
// viewer's corner texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "session/SessionInfo.h"
#include "support/db/QueryFixture.h"
#include "web/framework/Http.h"
#include "web/jobs/ViewerAnnotations.h"
#include "web/pacs/RadExpoMonitorHtmlObject.h"
#include "web/pacs/SRConverter.h"
#include "web/pacs/WadoHtmlObject.h"

namespace {

// ------------------------------------------------------------ parameters

TWadoParams Load(const std::vector<std::string>& lines) {
  // The lines go through TRequestParams and LoadFromRequest as key=value text, so these tests
  // cover the splitting of the text as well as the conversion of the values. An empty list leaves
  // the defaults in place.
  TRequestParams params;
  for (const auto& line : lines) params.Add(line);
  TWadoParams result;
  result.LoadFromRequest(params);
  return result;
}

TEST(WadoParams, Defaults) {
  const TWadoParams p = Load({});
  // A frame number that is absent or empty reads as -1, while text that is no number gives kUnset.
  // Rows has no such distinction: absent and empty both give kUnset.
  EXPECT_EQ(p.FrameNumber, -1);
  EXPECT_EQ(p.Rows, TWadoParams::kUnset);
  EXPECT_EQ(p.TransferSyntax, TExplicitVRLittleEndian);
  EXPECT_EQ(p.RawByteSelector, rbsAllFirstHi);
  EXPECT_DOUBLE_EQ(p.HistogramScaleFactor, 2.0);
  EXPECT_TRUE(p.Region.IsFull());
}

TEST(WadoParams, Table) {
  struct TCase {
    const char* name;
    std::vector<std::string> lines;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*check)(const TWadoParams&);
  };
  // The loader reads the scale factor under the key historgramScaleFactor, spelled exactly so.
  // With the usual spelling the value stays at its default of 2.0, so "correcting" the key in
  // these lines makes the cases fail.
  const TCase cases[] = {
      {"lower-cased type and annotation",
       {"contentType=IMAGE/PNG", "annotation=Patient"},
       [](const TWadoParams& p) {
         EXPECT_EQ(p.ContentType, "image/png");
         EXPECT_EQ(p.Annotation, "patient");
       }},
      {"anonymize only for exact yes",
       {"anonymize=YES", "emboverlay=yes"},
       [](const TWadoParams& p) {
         // The value is compared with its case: "YES" does not switch anonymizing on, whereas
         // "yes" does switch on the overlays.
         EXPECT_FALSE(p.Anonymize);
         EXPECT_TRUE(p.EmbedOverlays);
       }},
      {"frame number markers",
       {"frameNumber=abc", "rows=", "columns=256"},
       [](const TWadoParams& p) {
         EXPECT_EQ(p.FrameNumber, TWadoParams::kUnset);
         EXPECT_EQ(p.Rows, TWadoParams::kUnset);
         EXPECT_EQ(p.Columns, 256);
       }},
      {"empty frame number is not given",
       {"frameNumber="},
       [](const TWadoParams& p) { EXPECT_EQ(p.FrameNumber, -1); }},
      {"frame number two", {"frameNumber=2"}, [](const TWadoParams& p) { EXPECT_EQ(p.FrameNumber, 2); }},
      {"implicit syntax",
       {"transferSyntax=1.2.840.10008.1.2"},
       [](const TWadoParams& p) { EXPECT_EQ(p.TransferSyntax, TImplicitVRLittleEndian); }},
      {"unknown syntax",
       {"transferSyntax=1.2.3"},
       [](const TWadoParams& p) { EXPECT_EQ(p.TransferSyntax, TPrivateUnableToHandleTS); }},
      {"region kept as given",
       {"region=0.5,0.5,0.2,0.2"},
       [](const TWadoParams& p) {
         // The last two numbers are smaller than the first two. Loading neither swaps nor rejects
         // them, so a change that puts the edges in order would show up here.
         EXPECT_DOUBLE_EQ(p.Region.Left, 0.5);
         EXPECT_DOUBLE_EQ(p.Region.Bottom, 0.2);
       }},
      {"raw byte selector",
       {"rawbyteselector=hi"},
       [](const TWadoParams& p) { EXPECT_EQ(p.RawByteSelector, rbsHi); }},
      {"selector compared exactly",
       {"rawbyteselector=LO"},
       [](const TWadoParams& p) { EXPECT_EQ(p.RawByteSelector, rbsAllFirstHi); }},
      {"histogram factor trimmed",
       {"historgramScaleFactor= 3.5 "},
       [](const TWadoParams& p) { EXPECT_DOUBLE_EQ(p.HistogramScaleFactor, 3.5); }},
      {"histogram factor not a number",
       {"historgramScaleFactor=x"},
       [](const TWadoParams& p) { EXPECT_DOUBLE_EQ(p.HistogramScaleFactor, 2.0); }},
      {"correctly spelled key ignored",
       {"histogramScaleFactor=5"},
       [](const TWadoParams& p) { EXPECT_DOUBLE_EQ(p.HistogramScaleFactor, 2.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Load(c.lines));
  }
}

TEST(WadoParams, RegionErrors) {
  struct TCase {
    const char* region;
    const char* message;
  };
  // The message quotes the piece that failed to parse. With three numbers the fourth piece is
  // empty, hence "". With five, the fourth piece is the whole rest after the third comma, hence
  // "1,1". The words nan and inf are refused although common float parsers accept them.
  const TCase cases[] = {
      {"0.1,0.2,0.3", "\"\" is an invalid float"},  {"0.1,x,0.3,0.4", "\"x\" is an invalid float"},
      {"nan,0,1,1", "\"nan\" is an invalid float"}, {"0,0,inf,1", "\"inf\" is an invalid float"},
      {"0,0,1,1,1", "\"1,1\" is an invalid float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    try {
      Load({std::string("region=") + c.region});
      // Reached only if Load did not throw. ADD_FAILURE records the failure without leaving the
      // test, so the remaining regions are still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Media type x content type: the answer chosen before any file is read.
TEST(WadoPage, WantsDicomAndUnknownCommands) {
  struct TCase {
    const char* contentType;
    TMediaType media;
    bool dicom;
  };
  // A content type that is given decides by itself: application/dicom wins even for an image, and
  // image/jpeg gives false even for mtRT. Only when it is empty does the media type decide, and
  // then images and structured reports are the ones not sent as DICOM.
  const TCase cases[] = {
      {"application/dicom", mtImage, true},
      {"", mtWaveForm, true},
      {"", mtPresState, true},
      {"", mtRT, true},
      {"", mtOther, true},
      {"", mtImage, false},
      {"", mtSR, false},
      {"image/jpeg", mtRT, false},
  };
  // One page serves the whole table, so the content type must be set again before each call.
  TWadoHtmlObject page(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " " + std::to_string(c.media));
    page.WadoParams.ContentType = c.contentType;
    EXPECT_EQ(page.WantsDicom(c.media), c.dicom);
  }
  // An unknown command is answered with result 2 and a message that repeats its name; it does not
  // throw.
  EXPECT_EQ(page.CallFunctionAndSetResultType("other"), 2);
  EXPECT_EQ(page.Answer().ErrorMessage, "Function not found: other");
}

TEST(WadoPage, RefusalsBeforeLookup) {
  struct TCase {
    const char* name;
    std::vector<std::string> lines;
  };
  // No database is attached: each of these must end before the lookup.
  const TCase cases[] = {
      {"no object", {}},
      {"annotation with anonymize", {"objectUID=1.2.3", "annotation=patient", "anonymize=yes"}},
      {"rows beyond the renderer's limit", {"objectUID=1.2.3", "rows=16385"}},
      {"columns beyond the renderer's limit", {"objectUID=1.2.3", "columns=100000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page gets only a pointer to the parameters, so they are declared before it and outlive
    // it.
    TRequestParams params;
    for (const auto& line : c.lines) params.Add(line);
    TWadoHtmlObject page(nullptr);
    page.OwnRequest().Params = &params;
    EXPECT_EQ(page.CallFunctionAndSetResultType(""), 2);
  }
  TRequestParams params;
  params.Add("objectUID=1.2.3");
  params.Add("region=0.1,0.2,0.3");
  TWadoHtmlObject page(nullptr);
  page.OwnRequest().Params = &params;
  // A malformed region is an exception, not a refusal: it is caught inside the call and comes back
  // as result 3, with the method's name put before the parser's message. The refusals above give
  // 2.
  EXPECT_EQ(page.CallFunctionAndSetResultType("main"), 3);
  EXPECT_EQ(page.Answer().ErrorMessage,
            "Exception in TWadoHtmlObject.GetFile. Message: \"\" is an invalid float");
}

// ------------------------------------------------------------ SR markup

// Sets the element to the one value, typed by its dictionary VR.
void Put(TDicomDataset& ds, std::uint32_t tag, const std::string& value) {
  // An element already present is removed first, so a second Put on the same tag replaces the
  // value. The escaping test relies on this to change the patient name that Root has set.
  if (TDataElement* old = ds.FindElement(tag)) ds.RemoveElement(old);
  querytest::Put(ds, tag, value);
}

// Callers count on a further item being added to the sequence at each call: Child builds siblings
// this way, and Num several measured values.
TDicomDataset& AddItem(TDicomDataset& ds, std::uint32_t tag) { return querytest::PutItem(ds, tag); }

// Adds a concept name. Code value and coding scheme are fixed fillers; only the code meaning
// differs between the tests.
void Concept(TDicomDataset& item, const std::string& meaning) {
  TDicomDataset& code = AddItem(item, 0x0040A043);
  Put(code, 0x00080100, "C");
  Put(code, 0x00080102, "99");
  Put(code, 0x00080104, meaning);
}

// Adds a content item of the given value type. An empty meaning leaves the concept name sequence
// out altogether, which is not the same as a sequence with an empty meaning.
TDicomDataset& Child(TDicomDataset& parent, const std::string& type, const std::string& meaning) {
  TDicomDataset& item = AddItem(parent, 0x0040A730);
  Put(item, 0x0040A040, type);
  if (!meaning.empty()) Concept(item, meaning);
  return item;
}

// Adds one NUM item with a measured value for each pair. The unit is stored only as a code value,
// without a code meaning, so the unit that the converter prints must come from the code value. An
// empty unit leaves the units sequence out.
void Num(TDicomDataset& parent, const std::string& meaning,
         const std::vector<std::pair<std::string, std::string>>& values) {
  TDicomDataset& item = Child(parent, "NUM", meaning);
  for (const auto& [number, unit] : values) {
    TDicomDataset& measured = AddItem(item, 0x0040A300);
    Put(measured, 0x0040A30A, number);
    if (!unit.empty()) {
      TDicomDataset& units = AddItem(measured, 0x004008EA);
      Put(units, 0x00080100, unit);
    }
  }
}

// Adds an item that points to another object by SOP class and instance UID. It has no concept
// name.
void Reference(TDicomDataset& parent, const std::string& type, const std::string& sopClass,
               const std::string& uid) {
  TDicomDataset& item = Child(parent, type, "");
  TDicomDataset& ref = AddItem(item, 0x00081199);
  Put(ref, 0x00081150, sopClass);
  Put(ref, 0x00081155, uid);
}

// Builds a report header in UTF-8 (ISO_IR 192) with patient data but no content items. Converting
// it as it stands gives an empty string, so a test must add at least one Child to see any markup.
std::unique_ptr<TDicomDataset> Root(const std::string& continuity) {
  auto ds = std::make_unique<TDicomDataset>();
  Put(*ds, 0x00080005, "ISO_IR 192");
  Put(*ds, 0x00100010, "Doe^Jane");
  Put(*ds, 0x00100030, "19700102");
  Put(*ds, 0x00100040, "F");
  Put(*ds, 0x0040A040, "CONTAINER");
  Put(*ds, 0x0040A050, continuity);
  Concept(*ds, "Report");
  return ds;
}

std::string Convert(TDicomDataset& ds) {
  // The date format is fixed here so that the birth date in the golden files does not depend on
  // default settings.
  TFormatSettings format;
  format.ShortDateFormat = "yyyy-mm-dd";
  format.DateSeparator = '-';
  TSRConverter converter(ds, "", format, "");
  std::string html;
  converter.Convert(html);
  return html;
}

void ExpectGolden(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden" / name;
  // With VR_UPDATE_GOLDEN set, the file is rewritten and then read back, so the comparison below
  // passes whatever the text is; check the changed file by eye. The temporary stream closes at the
  // end of this statement, before the file is opened for reading. Binary mode keeps line ends as
  // they are.
  if (std::getenv("VR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  std::ifstream in(path, std::ios::binary);
  // A missing golden file ends only this helper; the calling test runs on.
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kPDF = "1.2.840.10008.5.1.4.1.1.104.1";
constexpr const char* kWaveform = "1.2.840.10008.5.1.4.1.1.9.1.1";

TEST(SRConverter, SeparateTreeGolden) {
  auto ds = Root("SEPARATE");
  Put(Child(*ds, "TEXT", "Finding"), 0x0040A160, "Normal & clear");
  Child(*ds, "text", "");  // lower case and no concept name: an empty heading
  // A DATETIME item with neither a name nor a value.
  Child(*ds, "DATETIME", "");
  Put(AddItem(Child(*ds, "CODE", "Site"), 0x0040A168), 0x00080104, "Liver");
  // Two values under one name, the first with a unit and the second without.
  Num(*ds, "Length", {{"12.5", "mm"}, {"3", ""}});
  Child(*ds, "SCOORD3D", "Ignored");
  TDicomDataset& scoord = Child(*ds, "SCOORD", "Outline");
  // The backslash separates two values of one element, 1.5 and 2.
  Put(scoord, 0x00700022, "1.5\\2");
  Reference(*ds, "COMPOSITE", kPDF, "1.2.3.4");
  Reference(*ds, "COMPOSITE", "1.2.999", "1.2.3.5");
  Reference(*ds, "IMAGE", kCT, "1.2.3.6");
  // Value type and SOP class disagree here on purpose: an IMAGE item refers to a waveform object.
  // The next line has the matching pair.
  Reference(*ds, "IMAGE", kWaveform, "1.2.3.7");
  Reference(*ds, "WAVEFORM", kWaveform, "1.2.3.8");
  // Children of a TEXT item are never shown.
  Child(Child(*ds, "TEXT", "Parent"), "TEXT", "Hidden child");
  TDicomDataset& nested = Child(*ds, "CONTAINER", "Nested");
  // The container is CONTINUOUS inside a SEPARATE root, so the golden file covers both layouts.
  // The second text starts with a comma because the pieces are meant to read on as one sentence.
  Put(nested, 0x0040A050, "CONTINUOUS");
  Put(Child(nested, "TEXT", "First"), 0x0040A160, "The lesion");
  Put(Child(nested, "TEXT", ""), 0x0040A160, ", small");
  Num(nested, "Size", {{"4", "cm"}});
  Child(nested, "TEXT", "");  // empty pieces add nothing
  ExpectGolden("sr_tree.html", Convert(*ds));
}

TEST(SRConverter, HostileTextAndReferencesAreEscaped) {
  auto ds = Root("SEPARATE");
  Put(*ds, 0x00100010, "<b>Evil</b>^Eve");
  Put(Child(*ds, "TEXT", "<i>name</i>"), 0x0040A160, "<img src=x onerror=alert(1)>");
  Num(*ds, "N\"um", {{"1", "<u>"}});
  // The quote and bracket in the UID would close an attribute and its tag if they were written out
  // unescaped.
  Reference(*ds, "IMAGE", kCT, "1.2\"><script>x</script>");
  Reference(*ds, "COMPOSITE", kCT, "1.2&a=b");
  const std::string html = Convert(*ds);
  ExpectGolden("sr_hostile.html", html);
  // These searches repeat part of the golden comparison because that comparison cannot fail while
  // the golden files are being regenerated.
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>Evil"), std::string::npos);
}

TEST(SRConverter, EdgeCases) {
  {
    SCOPED_TRACE("no content sequence");
    auto ds = Root("SEPARATE");
    EXPECT_EQ(Convert(*ds), "");
  }
  {
    SCOPED_TRACE("header without patient attributes");
    TDicomDataset ds;
    Put(ds, 0x0040A040, "CONTAINER");
    Child(ds, "TEXT", "");
    // No title, name or value is present, yet the elements remain: both headings are empty and the
    // header paragraph shrinks to its full stop.
    EXPECT_EQ(Convert(ds),
              "<div class=\"srcontent\"><h2></h2><p>.</p><div class=\"srcontainer\"><h3></h3></div></div>");
  }
  {
    SCOPED_TRACE("Latin-1 code meaning and unit decoded");
    TDicomDataset ds;
    Put(ds, 0x0040A040, "CONTAINER");
    TDicomDataset& code = Child(ds, "CODE", "");
    // The dataset names no character set, and the single bytes are expected to be read as Latin-1:
    // E9 becomes C3 A9 in UTF-8, and B5 in the unit below becomes C2 B5. A hex escape in C++ runs
    // on over following hex digits, so take care when changing the letters after it.
    Put(AddItem(code, 0x0040A168), 0x00080104, "D\xE9j\xE0");
    Num(ds, "", {{"1", "\xB5m"}});
    const std::string html = Convert(ds);
    EXPECT_NE(html.find("<p>D\xC3\xA9j\xC3\xA0</p>"), std::string::npos) << html;
    EXPECT_NE(html.find("1 \xC2\xB5m"), std::string::npos) << html;
  }
  {
    SCOPED_TRACE("deep nesting stops at the limit");
    TDicomDataset ds;
    Put(ds, 0x0040A040, "CONTAINER");
    TDicomDataset* level = &ds;
    // Each pass descends into the container just added, giving 1000 levels below the root.
    for (int i = 0; i < 1000; ++i) level = &Child(*level, "CONTAINER", "L");
    const std::string html = Convert(ds);
    // Counts the container divs. The outer "srcontent" class does not match the search text, but
    // the root's own container does, so the root uses up one level of kMaxDepth.
    const std::size_t opened = [&] {
      std::size_t n = 0;
      for (std::size_t at = html.find("srcontainer"); at != std::string::npos;
           at = html.find("srcontainer", at + 1))
        ++n;
      return n;
    }();
    EXPECT_EQ(opened, static_cast<std::size_t>(TSRConverter::kMaxDepth));
  }
  // Value types are matched without regard to case but as whole words: SCOORD3D is unknown and is
  // not taken for SCOORD.
  EXPECT_EQ(TSRConverter::GetValueType("container"), srvtCONTAINER);
  EXPECT_EQ(TSRConverter::GetValueType("SCOORD3D"), srvtUnknown);
}

// ------------------------------------------------------------ REM

TEST(RadExpo, StatementTexts) {
  // The statement is compared character by character, including the runs of three spaces.
  const std::string head =
      "SELECT re.LASTUPDATE, p.DCM100010, re.DCM181030,   (cast(st.DCM080020 as DATE) + cast(st.DCM080030 as "
      "time)) as studydate,   re.DOSEPRODUCT, re.DCM20000D FROM RADIATIONEXPOSURE re left join Study st on "
      "(st.DCM20000D = re.DCM20000D) left join PATIENTS p on (p.id = st.SERVERPATID)";
  const std::string order = " order by st.dcm080020 desc, st.dcm080030 DESC";
  const double day = 45292;  // 2024-01-01
  struct TCase {
    const char* name;
    std::string patient;
    double from;
    double to;
    int mode;
    std::string where;
    int maxRows;
  };
  // A day is covered by a half-open interval, so the upper bound is the following midnight: a
  // range ending at day + 2, 3 January, gives "< 2024-01-04". Mode 2 takes its limit from the
  // first date, not the second. The row limit is 500 without a filter, 2147483647 for one day
  // alone, and 10000 for the other cases, including one day combined with a patient.
  const TCase cases[] = {
      {"none", "", -1, -1, 0, "", 500},
      {"one day", "", day, -1, 0,
       " where (st.DCM080020>=cast('2024-01-01 00:00:00' as timestamp)) and (st.DCM080020<cast('2024-01-02 "
       "00:00:00' as timestamp))",
       2147483647},
      {"from", "", day, -1, 1, " where (st.DCM080020>=cast('2024-01-01 00:00:00' as timestamp))", 10000},
      {"until", "", day, -1, 2, " where (st.DCM080020<=cast('2024-01-01 00:00:00' as timestamp))", 10000},
      {"range", "", day, day + 2, 3,
       " where (st.DCM080020>=cast('2024-01-01 00:00:00' as timestamp)) and (st.DCM080020<cast('2024-01-04 "
       "00:00:00' as timestamp))",
       10000},
      {"patient on a day", "ID' or 1=1", day, -1, 0,
       " where (st.DCM080020>=cast('2024-01-01 00:00:00' as timestamp)) and (st.DCM080020<cast('2024-01-02 "
       "00:00:00' as timestamp)) and (st.SERVERPATID = :0)",
       10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TExposureQuery q = BuildExposureQuery(c.patient, c.from, c.to, c.mode);
    EXPECT_EQ(q.SQL, head + c.where + order);
    EXPECT_EQ(q.MaxRows, c.maxRows);
    if (c.patient.empty()) {
      EXPECT_TRUE(q.Params.empty());
    } else {
      // The patient ID never becomes part of the SQL text. It travels as the parameter "0=...",
      // whose number matches the placeholder :0, so the quote in the test value does no harm to
      // the statement.
      EXPECT_EQ(q.Params, std::vector<std::string>{"0=" + c.patient});
    }
  }
}

TEST(RadExpo, DateFilter) {
  TFormatSettings format;
  format.ShortDateFormat = "yyyy/mm/dd";
  struct TCase {
    const char* text;
    bool ok;
    int mode;
  };
  // The place of the hyphen selects the mode: none means one day, trailing means from, leading
  // means until, and between two dates means a range. Relative forms such as 7D are refused.
  const TCase cases[] = {{"", true, 0},
                         {"2024/01/01", true, 0},
                         {"2024/01/01-", true, 1},
                         {"-2024/01/01", true, 2},
                         {"2024/01/01 - 2024/01/03", true, 3},
                         {"nonsense", false, 0},
                         {"7D", false, 0},
                         {"-2W", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TExposureDateFilter f = ParseExposureDateFilter(c.text, format);
    EXPECT_EQ(f.Ok, c.ok);
    if (c.ok && *c.text) {
      EXPECT_EQ(f.Mode, c.mode);
    }
  }
  // Empty text is valid and leaves From at -1, the value for which BuildExposureQuery adds no date
  // condition.
  EXPECT_EQ(ParseExposureDateFilter("", format).From, -1);
}

TEST(RadExpo, CsvQuoting) {
  TBaseDataList rows;
  struct TRow {
    const char* name;
    const char* protocol;
    double dose;
  };
  // The inputs cover the reasons for quoting: the separator, a quote, a leading space and a line
  // break. "Chest" and the empty protocol stay unquoted.
  const TRow input[] = {{"Doe; John", "Chest", 1.5}, {"Say \"hi\"", " lead", 2}, {"Line\nbreak", "", 0.25}};
  for (const auto& r : input) {
    auto row = std::make_unique<TBaseDataset>("x");
    // The fraction is the time of day: 45292.5 is noon on 1 January 2024.
    row->AddItem("studydate", ftDateTime, 0).SetAsDateTime(45292.5);
    row->AddItem("dcm100010", ftString, 256).SetAsString(r.name);
    row->AddItem("dcm181030", ftString, 256).SetAsString(r.protocol);
    row->AddItem("doseproduct", ftFloat, 0).SetAsDouble(r.dose);
    rows.Add(std::move(row));
  }
  // Quotes inside a field are doubled, and a bare line feed inside a field comes out as CR LF,
  // like the row ends. Numbers use a decimal point and no padding, so 2 stays "2".
  EXPECT_EQ(ExposuresToCsv(rows),
            "Study Date;Patient's Name;Protocol Name;Dose Product\r\n"
            "2024-01-01 12:00:00;\"Doe; John\";Chest;1.5\r\n"
            "2024-01-01 12:00:00;\"Say \"\"hi\"\"\";\" lead\";2\r\n"
            "2024-01-01 12:00:00;\"Line\r\nbreak\";;0.25\r\n");
  TBaseDataList none;
  // Without rows the header line is still written.
  EXPECT_EQ(ExposuresToCsv(none), "Study Date;Patient's Name;Protocol Name;Dose Product\r\n");
}

// ------------------------------------------------------------ corner texts

TEST(ViewerAnnotations, CommonAndModalitySettings) {
  TSessionInfo session;
  // A key names the scope, the corner and a slot number; the value is the tag in hexadecimal.
  session.Settings.SetValue("viewer.anno.common.pos.tl.0", "00100010");
  session.Settings.SetValue("viewer.anno.common.pos.br.1", "0018115E");
  // A value that is no tag does not drop the slot: it yields the line "bl.2=: " with an empty
  // label and text.
  session.Settings.SetValue("viewer.anno.common.pos.bl.2", "nothex");
  // The modality setting replaces the common one for the same corner and slot, while tr.3 below is
  // added to the common set. The modality "ct" in the data finds the "CT" keys, so case does not
  // matter.
  session.Settings.SetValue("viewer.anno.CT.pos.tl.0", "00080060");
  session.Settings.SetValue("viewer.anno.CT.pos.tr.3", "00100020");
  session.FormatSettings.DecimalSeparator = ',';
  struct TCase {
    const char* modality;
    std::vector<std::string> lines;
  };
  // The vectors are compared in order, so the sequence of corners tl, bl, br, tr is part of what
  // is tested. The dose value is multiplied by ten and written with the session's decimal comma:
  // 123.45 becomes 1234,5.
  const TCase cases[] = {
      {"ct",
       {"tl.0=Modality: ct", "bl.2=: ", "br.1=Area Dose Product: 1234,5 cGy*cm\xC2\xB2",
        "tr.3=Patient ID: P1"}},
      {"MR", {"tl.0=Patient's Name: Jane Doe", "bl.2=: ", "br.1=Area Dose Product: 1234,5 cGy*cm\xC2\xB2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modality);
    TDicomDataset ds;
    Put(ds, 0x00080060, c.modality);
    Put(ds, 0x00100010, "Doe^Jane");
    Put(ds, 0x00100020, "P1");
    Put(ds, 0x0018115E, "123.45");
    std::vector<std::string> lines;
    BuildViewerAnnotations(ds, session, lines);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
