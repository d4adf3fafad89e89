// The viewer pages in process: the rules of their answers as tables, the
// command dispatch of both page classes, and the series list, instance list
// and file checks against a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/Http.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsViewerHtmlObject.h"

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Substring matches count as well, so callers include enough markup in `what`,
// such as the blank in "<serie ", to avoid hitting longer names.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PacsViewerRules, RepresentativeRowIsThreeTenthsRoundedToEven) {
  // The halves tell the rounding apart: 15 rows give 4.5 and row 4, 25 give 7.5 and row 8, 35 give
  // 10.5 and row 10. Rounding halves up would give 5 and 11 for 15 and 35. The table starts at 0
  // rows, which must give row 0.
  const std::pair<int, int> cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 1},   {4, 1},   {5, 2},
                                       {10, 3}, {15, 4}, {25, 8}, {35, 10}, {100, 30}};
  for (const auto& [count, row] : cases) EXPECT_EQ(RepresentativeRow(count), row) << count << " rows";
}

TEST(PacsViewerRules, VoiListOffersOneWindowBesideReset) {
  // Without a LUT the result is index 1 once there are two windows, and -1 for none or a single
  // one. With a LUT beside it, window 0 is the one offered. LUTs alone give -1, however many there
  // are, and a third window changes nothing.
  struct {
    int windows, luts, index;
  } cases[] = {
      {0, 0, -1}, {1, 0, -1}, {2, 0, 1}, {3, 0, 1}, {1, 1, 0}, {2, 1, 0}, {0, 1, -1}, {0, 2, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtraWindowIndex(c.windows, c.luts), c.index) << c.windows << " windows, " << c.luts << " LUTs";
}

TEST(PacsViewerRules, MediaTypeTextsOfBothLists) {
  // The two lists spell the same type differently: the series list in capitals, the instance list
  // as the enumerator's own name. They also differ for mtNone, which is the word NONE in one and
  // an empty text in the other.
  struct {
    TMediaType type;
    const char* series;
    const char* instance;
  } cases[] = {
      {mtNone, "NONE", ""},          {mtImage, "IMAGE", "mtImage"},
      {mtVideo, "VIDEO", "mtVideo"}, {mtWaveForm, "WAVEFORM", "mtWaveForm"},
      {mtSR, "SR", "mtSR"},          {mtPresState, "PRESSTATE", "mtPresState"},
      {mtRT, "RT", "mtRT"},          {mtPDF, "PDF", "mtPDF"},
      {mtCDA, "CDA", "mtCDA"},       {mtOther, "OTHER", "mtOther"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeriesMediaTypeText(c.type), c.series);
    EXPECT_EQ(InstanceMediaTypeText(c.type), c.instance);
  }
  // The UIDs are those of CT Image Storage and Basic Text SR Storage. A UID that is not known
  // gives mtNone, not mtOther.
  EXPECT_EQ(MediaTypeOfSOPClass("1.2.840.10008.5.1.4.1.1.2"), mtImage);
  EXPECT_EQ(MediaTypeOfSOPClass("1.2.840.10008.5.1.4.1.1.88.11"), mtSR);
  EXPECT_EQ(MediaTypeOfSOPClass("1.2.3.4.5"), mtNone);
}

TEST(PacsViewerRules, TagValueTexts) {
  TFormatSettings format;
  format.DecimalSeparator = ',';
  format.ShortDateFormat = "dd.mm.yyyy";
  format.DateSeparator = '.';
  TDicomDataset dataset;
  // The pointers handed out by this and the next three helpers are kept in the table below while
  // more elements are added, so an element must stay where it is as the dataset grows. A null
  // value leaves the element without any value.
  auto add = [&dataset](std::uint32_t tag, const char* value) {
    TDataElement* element = dataset.AddNewElement(tag);
    if (value) element->AddString(value);
    return element;
  };
  auto integer = [&dataset](std::uint32_t tag, int value) {
    TDataElement* element = dataset.AddNewElement(tag);
    element->AddInteger(value);
    return element;
  };
  // Dates are day counts from 30 December 1899, so 45352 is 1 March 2024. An age goes in as days
  // too: 42 * 365 = 15330 days must read 042Y.
  auto date = [&dataset](std::uint32_t tag, double days) {
    TDataElement* element = dataset.AddNewElement(tag);
    element->AddDateTime(days);
    return element;
  };
  auto floating = [&dataset](std::uint32_t tag, double value) {
    TDataElement* element = dataset.AddNewElement(tag);
    element->AddFloat(value);
    return element;
  };
  // A pattern numbers the name components from 1 in stored order, so {1} is DOE. With no pattern
  // the prefix leads and the family name ends the text, and the empty middle name of ROE^JANE^^DR
  // leaves no second blank. Markup comes back unescaped here; escaping is tested on the finished
  // XML of the series list.
  struct {
    const char* name;
    TDataElement* element;
    const char* pattern;
    const char* text;
  } cases[] = {
      {"person name by pattern", add(0x00100010, "DOE^JOHN"), "{1}, {2}", "DOE, JOHN"},
      {"person name by default", add(0x00080090, "ROE^JANE^^DR"), "", "DR JANE ROE"},
      {"date", date(0x00080020, 45352), "", "01.03.2024"},
      {"age as stored", date(0x00101010, 42 * 365), "", "042Y"},
      {"text as stored", add(0x0008103E, "<b>x</b>"), "", "<b>x</b>"},
      {"integer", integer(0x00280010, 512), "", "512"},
      {"float with the separator", floating(0x00101020, 1.75), "", "1,75"},
      {"no value", add(0x00081030, nullptr), "", ""},
      {"sequence", add(0x00081140, nullptr), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.element, nullptr);
    EXPECT_EQ(TagValueText(*c.element, c.pattern, format), c.text);
  }
  // Built outside the dataset because the helpers above add only text, integer, date and float
  // values. An OB element has no text to show.
  auto bytes = std::make_unique<TBinaryDataElement>(0x00291010, VR_OB);
  EXPECT_EQ(TagValueText(*bytes, "", format), "");
}

TEST(PacsViewerRules, QueryDatasetsTakeOnlyTheFirstKey) {
  // The keys rank patient, study, series: each row empties one more of the higher ones, and the
  // first that is left must be the only one to carry a value.
  struct {
    const char* patient;
    const char* study;
    const char* series;
    std::uint32_t keyTag;
    const char* key;
  } cases[] = {
      {"ID7", "1.2.3", "1.2.3.4", tags::ServerPatientID, "ID7"},
      {"", "1.2.3", "1.2.3.4", 0x0020000D, "1.2.3"},
      {"", "", "1.2.3.4", 0x0020000E, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    TAjaxSeriesDataset keys(c.patient, c.study, c.series);
    int withValue = 0;
    // Specific Character Set (0008,0005) is left out of the count because it tells how the texts
    // are encoded and selects nothing.
    for (int i = 0; i < keys.GetCount(); ++i)
      if (keys.GetElement(i).GetValueCount() > 0 && keys.GetElement(i).GetTag() != 0x00080005) ++withValue;
    EXPECT_EQ(withValue, 1) << c.key;
    ASSERT_NE(keys.FindElement(c.keyTag), nullptr);
    EXPECT_EQ(keys.FindElement(c.keyTag)->GetString(0), c.key);
    // The number of instances in the series is asked for as a return key, whichever key does the
    // selecting.
    EXPECT_NE(keys.FindElement(0x00201209), nullptr);
  }
  // With no instance UID the element is still present but empty, which in a DICOM query matches
  // every instance and asks for its UID back.
  TAjaxInstanceDataset instance("1.2.3.4", "");
  EXPECT_EQ(instance.FindElement(0x0020000E)->GetString(0), "1.2.3.4");
  EXPECT_EQ(instance.FindElement(0x00080018)->GetValueCount(), 0);
  EXPECT_NE(instance.FindElement(0x00200013), nullptr);
  // The name is searched for anywhere in the text, and case counts.
  EXPECT_TRUE(IsWebGLViewer("WebGL"));
  EXPECT_TRUE(IsWebGLViewer("my WebGL viewer"));
  EXPECT_FALSE(IsWebGLViewer("webgl"));
  EXPECT_FALSE(IsWebGLViewer(""));
}

// ---------------------------------------------------------------------------

class PacsViewerPageTest : public ::testing::Test {
 protected:
  PacsViewerPageTest() {
    // The user ID must be in the session before its settings are loaded. The rights are assigned
    // after the load, so the tests start from exactly these two.
    session_.UserID = "0000000000000000000000000000000000000078";
    LoadUserSettings(db_.DB(), session_);
    session_.Rights = {"web_access", "pacs_fullread"};
  }

  // Every page points at the fixture's one parameter list, database and session. A new page
  // therefore replaces the parameters of the pages made before it, and a page must not outlive the
  // fixture.
  template <class TPage>
  std::unique_ptr<TPage> NewPage(const std::vector<std::string>& params) {
    params_.Clear();
    for (const std::string& line : params) params_.Add(line);
    auto page = std::make_unique<TPage>(nullptr);
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &params_;
    page->OwnRequest().DataDir = dir_.Path();
    page->SetTargetObject(page.get());
    return page;
  }

  // A row holds patient name, patient ID, study UID, series UID and SOP class, in that order.
  void Store(const std::vector<std::vector<std::string>>& rows) {
    int n = 0;
    for (const auto& r : rows) {
      querytest::TObject object;
      object.PatientName = r[0];
      object.PatientID = r[1];
      object.StudyUID = r[2];
      object.StudyDate = "20240301";
      object.SeriesUID = r[3];
      object.SeriesDate = "20240301";
      object.Modality = "CT";
      // The counter runs over the whole call and not per series: the third row gets the suffix .3
      // even if it is the first of its series. Tests that name an instance depend on this, and a
      // second call would start again at 1.
      object.SOPInstanceUID = r[3] + "." + std::to_string(++n);
      object.SOPClassUID = r[4];
      querytest::StoreObject(db_.DB(), object);
    }
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  TRequestParams params_;
};

TEST_F(PacsViewerPageTest, CommandDispatchOfBothPageClasses) {
  // The expected numbers are the results of the dispatch: 1 for a command that ran, 2 for one not
  // found, 3 for one that raised. Anything starting with "viewer" and the UID with the root
  // 1.2.840 open the main page, while "Main" and "2.16.840" do not. The OHIF page has none of the
  // ajax commands.
  struct {
    const char* command;
    int viewer;
    int ohif;
    const char* type;  // of the built-in viewer's answer
  } cases[] = {
      {"", 1, 1, "text/html"},
      {"main", 1, 1, "text/html"},
      {"viewer", 1, 1, "text/html"},
      {"viewerxyz", 1, 1, "text/html"},
      {"1.2.840.10008", 1, 1, "text/html"},
      {"Main", 2, 2, ""},
      {"2.16.840", 2, 2, ""},
      {"ajaxgetseries", 1, 2, "text/xml"},
      {"ajaxgetinstances", 1, 2, "text/xml"},
      {"ajaxgetserpreview", 1, 2, ""},
      {"getnewseriespreview", 1, 2, ""},
      {"ajaxgetsettings", 1, 2, "text/xml"},
      {"ajaxtranslate", 1, 2, "text/text"},
      {"AjaxGetSeries", 2, 2, ""},
  };
  std::filesystem::create_directories(dir_.Path() + "web/viewer/OHIFViewer");
  // The control byte shows that the page's file reaches the answer unchanged. The hex escape ends
  // at "<", which is no hex digit.
  testsupport::WriteFile(dir_.Path() + "web/viewer/OHIFViewer/index.html", "<html>stand-in\x01</html>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto viewer = NewPage<TPacsViewerHtmlObject>({});
    EXPECT_EQ(viewer->CallFunctionAndSetResultType(c.command), c.viewer);
    if (c.viewer == 2) {
      EXPECT_EQ(viewer->Answer().ErrorMessage, std::string("Function not found: ") + c.command);
    } else {
      EXPECT_EQ(viewer->Answer().ContentType, c.type);
    }
    auto ohif = NewPage<TPacsViewerOHIFHtmlObject>({});
    EXPECT_EQ(ohif->CallFunctionAndSetResultType(c.command), c.ohif);
    if (c.ohif == 1) {
      EXPECT_EQ(ohif->Answer().Text, "<html>stand-in\x01</html>");
    }
  }
  // The same command that just succeeded now meets a missing file, so the exception has to come
  // back as result 3 with a message instead of leaving the dispatch.
  std::filesystem::remove(dir_.Path() + "web/viewer/OHIFViewer/index.html");
  auto ohif = NewPage<TPacsViewerOHIFHtmlObject>({});
  EXPECT_EQ(ohif->CallFunctionAndSetResultType("viewer"), 3);
  EXPECT_EQ(ohif->Answer().ErrorMessage.rfind("Exception in TPacsViewerHtmlObject.ShowMain. Message: ", 0),
            0u)
      << ohif->Answer().ErrorMessage;
  // The message goes to the browser: the file below the data folder, not
  // where the data folder lies on the machine.
  EXPECT_NE(ohif->Answer().ErrorMessage.find("\"web/viewer/OHIFViewer/index.html\""), std::string::npos)
      << ohif->Answer().ErrorMessage;
  EXPECT_EQ(ohif->Answer().ErrorMessage.find(dir_.Path()), std::string::npos) << ohif->Answer().ErrorMessage;
}

TEST_F(PacsViewerPageTest, DocumentLoadsTheBuiltOrTheUnbuiltScripts) {
  auto page = NewPage<TPacsViewerHtmlObject>({});
  page->ShowMain();
  EXPECT_EQ(Count(page->Answer().Text, "<script src=\"/file/web/viewer/WebGL/require.js\"></script>"), 1);
  EXPECT_EQ(Count(page->Answer().Text, "<script src=\"/file/web/viewer/WebGL/webgl-build.js\"></script>"), 1);
  for (const char* id : {"topmenu", "leftmenu", "main", "rightmenu"})
    EXPECT_EQ(Count(page->Answer().Text, std::string("id=\"") + id + "\""), 1) << id;
  // Equal counts mean that no line feed stands without its carriage return.
  EXPECT_EQ(Count(page->Answer().Text, "\r\n"), Count(page->Answer().Text, "\n"));
  std::filesystem::create_directories(dir_.Path() + "web/viewer/WebGL");
  // An empty file is enough: its presence decides which script the page names, and its content
  // plays no part.
  testsupport::WriteFile(dir_.Path() + "web/viewer/WebGL/webgl.js", "");
  page = NewPage<TPacsViewerHtmlObject>({});
  page->ShowMain();
  EXPECT_EQ(Count(page->Answer().Text, "data-main=\"/file/web/viewer/WebGL/webgl.js\""), 1);
  EXPECT_EQ(Count(page->Answer().Text, "webgl-build.js"), 0);
}

TEST_F(PacsViewerPageTest, SeriesListKeysRulesAndMediaTypes) {
  const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
  const std::string sr = "1.2.840.10008.5.1.4.1.1.88.11";
  // The instances end in .1 to .4 across all series, so the SR object is 1.2.8.1.2.3.
  Store({
      {"DOE^JOHN", "P1", "1.2.8.1", "1.2.8.1.1", ct},
      {"DOE^JOHN", "P1", "1.2.8.1", "1.2.8.1.1", ct},
      {"DOE^JOHN", "P1", "1.2.8.1", "1.2.8.1.2", sr},
      {"ROE^<b>JANE</b>", "P2", "1.2.8.2", "1.2.8.2.1", ct},
  });
  auto series = [this](const std::vector<std::string>& params) {
    auto page = NewPage<TPacsViewerHtmlObject>(params);
    page->AjaxGetSeries();
    EXPECT_EQ(page->Answer().ContentType, "text/xml");
    return page->Answer().Text;
  };
  {
    SCOPED_TRACE("study; the series key after it does not count");
    // The series key belongs to the other study. Two series in the answer show that the study key
    // alone selected them.
    const std::string xml = series({"studuid=1.2.8.1", "seruid=1.2.8.2.1"});
    EXPECT_EQ(Count(xml, "<serie "), 2) << xml;
    EXPECT_NE(xml.find("id=\"1.2.8.1.2\" mediatype=\"SR\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("id=\"1.2.8.1.1\" mediatype=\"IMAGE\" count=\"2\""), std::string::npos) << xml;
    // No decoded-image cache here: no image information.
    EXPECT_EQ(Count(xml, "<voilist"), 0);
    EXPECT_NE(xml.find("<tag id=\"00100010\" value=\"JOHN DOE\" desc=\"Patient's Name\""), std::string::npos)
        << xml;
  }
  {
    SCOPED_TRACE("values are escaped");
    // Only "<" is escaped, ">" stays as it is. The given name comes first, as in the default name
    // format.
    const std::string xml = series({"seruid=1.2.8.2.1"});
    EXPECT_EQ(Count(xml, "<serie "), 1);
    EXPECT_NE(xml.find("value=\"&lt;b>JANE&lt;/b> ROE\""), std::string::npos) << xml;
  }
  {
    SCOPED_TRACE("instance UID only");
    // An instance UID finds the series that holds it. An unknown UID or no key at all gives an
    // empty text, not a list without entries.
    EXPECT_EQ(Count(series({"instuid=1.2.8.1.2.3"}), "<serie "), 1);
    EXPECT_EQ(series({"instuid=9.9.9"}), "");
    EXPECT_EQ(series({}), "");
  }
  {
    SCOPED_TRACE("instance list");
    auto page = NewPage<TPacsViewerHtmlObject>({"seruid=1.2.8.1.1"});
    page->AjaxGetInstances();
    EXPECT_EQ(Count(page->Answer().Text, "<instance id=\"1.2.8.1.1."), 2) << page->Answer().Text;
    EXPECT_EQ(Count(page->Answer().Text, "mediatype=\"mtImage\""), 2);
  }
  {
    SCOPED_TRACE("access rules");
    // Without pacs_fullread the access rules apply. Each rule is an SQL condition, here on the
    // patient's name, so John Doe's study disappears and Jane Roe's stays. Pages read the session
    // through a pointer, so the change holds for those made from here on.
    session_.Rights = {"web_access"};
    session_.PacsAccessRules = {"p.dcm100010 like 'ROE%'"};
    EXPECT_EQ(Count(series({"studuid=1.2.8.1"}), "<serie "), 0);
    EXPECT_EQ(Count(series({"studuid=1.2.8.2"}), "<serie "), 1);
  }
}

TEST_F(PacsViewerPageTest, OnlyFilesTheRulesShowArePreviewURLs) {
  const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
  Store({{"DOE^JOHN", "P1", "1.2.7.1", "1.2.7.1.1", ct}, {"ROE^JANE", "P2", "1.2.7.2", "1.2.7.2.1", ct}});
  // A visible URL names p.jpg or a stored instance's .dcm file directly in the folder of a series
  // the session may see. The path with ".." is refused even though both series in it are visible.
  // The last two rows differ only in the patient: the rule admits ROE and not DOE.
  struct {
    const char* url;
    bool fullRead;
    bool visible;
  } cases[] = {
      {"\\\\files\\1.2.7.1.1\\p.jpg", true, true},
      {"\\\\files\\1.2.7.1.1\\1.2.7.1.1.1.dcm", true, true},
      {"\\\\files\\1.2.7.2.1\\p.jpg", true, true},
      {"\\\\files\\1.2.7.1.1\\other.jpg", true, false},
      {"\\\\files\\1.2.7.1.1\\", true, false},
      {"/etc/passwd", true, false},
      {"\\\\files\\1.2.7.1.1\\..\\1.2.7.2.1\\p.jpg", true, false},
      {"\\\\files\\1.2.7.1.1\\p.jpg", false, false},
      {"\\\\files\\1.2.7.2.1\\p.jpg", false, true},
  };
  TStorageControler store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A case has either full read and no rule, or a rule and no rights, so the result comes from
    // one of them alone.
    session_.Rights = c.fullRead ? std::vector<std::string>{"pacs_fullread"} : std::vector<std::string>{};
    session_.PacsAccessRules =
        c.fullRead ? std::vector<std::string>{} : std::vector<std::string>{"p.dcm100010 like 'ROE%'"};
    auto page = NewPage<TPacsViewerHtmlObject>({std::string("url=") + c.url});
    EXPECT_EQ(page->IsVisibleFileURL(c.url), c.visible);
    // The store holds none of the files: an empty answer either way.
    page->OwnRequest().StorageControler = &store;
    EXPECT_EQ(page->CallFunctionAndSetResultType("getnewseriespreview"), 1) << page->Answer().ErrorMessage;
    EXPECT_EQ(page->Answer().Kind, 0);
  }
}

TEST_F(PacsViewerPageTest, TranslateAndSettings) {
  // Only capital DCM followed by exactly six characters is taken as a tag: 100010 stands for
  // (0010,0010). Five digits or a small dcm come back as sent, while six characters that are not
  // hex digits give an empty text.
  struct {
    const char* text;
    const char* answer;
  } cases[] = {
      {"DCM100010", "Patient's Name"},
      {"dcm100010", "dcm100010"},
      {"DCM10001", "DCM10001"},
      {"DCMXYZXYZ", ""},
      {"Reset", "Reset"},
  };
  for (const auto& c : cases) {
    auto page = NewPage<TPacsViewerHtmlObject>({std::string("translate=") + c.text});
    page->AjaxTranslate();
    EXPECT_EQ(page->Answer().Text, c.answer) << c.text;
    EXPECT_EQ(page->Answer().ContentType, "text/text");
  }
  // D is itself a hex digit, so nothing but the length keeps this text from being read as a tag.
  const std::string longText(2000, 'D');
  auto page = NewPage<TPacsViewerHtmlObject>({"translate=DCM" + longText});
  page->AjaxTranslate();
  EXPECT_EQ(page->Answer().Text, "DCM" + longText);

  session_.Settings.SetValue("viewer.viewer", "WebGL");
  session_.Settings.SetValue("pacs.x", "a\"<b>");
  page = NewPage<TPacsViewerHtmlObject>({});
  page->AjaxGetSettings();
  EXPECT_NE(page->Answer().Text.find("<item name=\"viewer.viewer\" value=\"WebGL\""), std::string::npos);
  EXPECT_NE(page->Answer().Text.find("<item name=\"pacs.x\" value=\"a&quot;&lt;b>\""), std::string::npos)
      << page->Answer().Text;
  // Compared with the session's own count, because the fixture may have loaded settings besides
  // the two set here.
  EXPECT_EQ(Count(page->Answer().Text, "<item "), static_cast<int>(session_.Settings.Count()));
}

}  // namespace
