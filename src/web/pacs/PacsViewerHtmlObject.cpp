/*
 * Serves the PACS image viewer: an HTML document that loads the browser script, and the XML, JPEG
 * and text answers for that script. Command tables route each request, and segments without a row
 * of their own are judged by ShowDocumentFor. Series and instance lists are searched with a key
 * dataset under the session's access rules, and the datasets found are written as XML nodes.
 * Previews are stored files or pictures built from stored objects, and leave through AnswerStream.
 * A second page class sends a viewer document from the data folder instead; the session's viewer
 * setting decides which class answers.
 */
#include "web/pacs/PacsViewerHtmlObject.h"

#include <cfenv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "archive/DicomQRDataset.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/DicomImagePreview.h"
#include "imaging/DicomImageProcessor.h"
#include "imaging/TestDataGenerator.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"

namespace {

constexpr std::string_view kLogTag = "[PacsViewerHtmlObject] ";
constexpr const char* kCrLf = "\r\n";
// Row limit of the series and instance queries; what lies beyond it is missing from the answer. It
// also keeps the multiplication in RepresentativeRow far from overflowing.
constexpr int kMaxRows = 10000;
constexpr int kPreviewSize = 128;
// Longer texts are not looked up: no catalogue holds them.
constexpr std::size_t kMaxTranslateLength = 1024;

// TAjaxSeriesDataset adds these tags as empty elements, which in a DICOM query ask for the
// attribute without restricting the match. Group and element share one number: 0x00100010 is
// (0010,0010), the patient's name. The last entry, (0020,1209), is the number of instances that
// GetSeriesXML writes as "count".
constexpr std::uint32_t kSeriesReturnKeys[] = {
    0x00100010, 0x00100030, 0x00100032, 0x00100040, 0x00101000, 0x00101001, 0x00102160,
    0x00104000, 0x00080020, 0x00080030, 0x00080050, 0x00200010, 0x00080090, 0x00081030,
    0x00100021, 0x00101010, 0x00101020, 0x00101030, 0x001021B0, 0x00080060, 0x00200011,
    0x00080021, 0x00080031, 0x0008103E, 0x00081050, 0x00180015, 0x00081010, 0x00181030,
    0x00200060, 0x00080070, 0x00081090, 0x00080080, 0x00081040, 0x00201209};

// A line on the process log, when there is one (there is none in tools
// that use the pages without a server).
void Log(bool warning, const std::string& text) {
  try {
    if (warning)
      GlobalLog().Warning(std::string(kLogTag) + text);
    else
      GlobalLog().Info(std::string(kLogTag) + text);
  } catch (const std::exception&) {
  }
}

// The nearest integer, halves to the even one.
int RoundEven(double value) {
  // nearbyint follows the current rounding mode, so the mode is set for this call and put back
  // afterwards; other calculations on the thread would otherwise round differently. 2.5 gives 2
  // and 3.5 gives 4.
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value);
  std::fesetround(mode);
  return static_cast<int>(rounded);
}

// The raw format leaves out indentation and line breaks. pugixml puts the XML declaration in front
// by itself, so even an empty list gives a complete document.
std::string XmlText(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw);
  return out.str();
}

// The text with "%d" replaced by the numbers in turn.
std::string FormatNumbers(std::string text, std::initializer_list<int> numbers) {
  // The search continues behind the digits just inserted. "(%d, %d)" with 400 and 40 gives "(400,
  // 40)". Numbers without a placeholder are dropped, and placeholders without a number stay in the
  // text.
  std::size_t from = 0;
  for (int number : numbers) {
    const std::size_t at = text.find("%d", from);
    if (at == std::string::npos) break;
    const std::string digits = std::to_string(number);
    text.replace(at, 2, digits);
    from = at + digits.size();
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules shared with the tests

bool IsWebGLViewer(const std::string& value) { return value.find("WebGL") != std::string::npos; }

// Picks the row at three tenths of the count, halves going to the even row, in whole numbers to
// avoid the inexact 0.3. A count of 5 gives 15 tenths, so row 1 with rest 5, and 1 is odd, hence
// row 2. A count of 15 gives 45 tenths and stays at row 4. For a count of at least 1 the result is
// below the count, so it is a valid index.
int RepresentativeRow(int count) {
  if (count < 1) return 0;
  const int tenths = count * 3;
  int row = tenths / 10;
  const int rest = tenths % 10;
  if (rest > 5 || (rest == 5 && row % 2 == 1)) ++row;
  return row;
}

// Index of the window offered besides the "reset" entry, or -1 for none. One window alone gives
// -1, two windows without a LUT give 1, and one window with a LUT gives 0. LUTs without a window
// give -1.
int ExtraWindowIndex(int windows, int luts) {
  if (windows < 1 || windows + luts < 2) return -1;
  return luts >= 1 ? 0 : 1;
}

// A value beyond the name table is answered as "NONE" instead of being read past its end.
std::string SeriesMediaTypeText(TMediaType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < MediaTypeNames.size() ? std::string(MediaTypeNames[index]) : std::string("NONE");
}

// The enum value is the index, so the order of the texts has to follow TMediaType. The first entry
// and values past the end give an empty text, for which GetInstancesXML leaves the attribute out.
std::string InstanceMediaTypeText(TMediaType type) {
  static constexpr const char* kTexts[] = {"",     "mtImage", "mtVideo", "mtWaveForm", "mtSR", "mtPresState",
                                           "mtRT", "mtPDF",   "mtCDA",   "mtOther"};
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(kTexts) ? kTexts[index] : "";
}

// A class that is not in the storage table counts as mtNone, so such an object is not decoded for
// image details.
TMediaType MediaTypeOfSOPClass(const std::string& sopClassUID) {
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(sopClassUID);
  return sopClass ? sopClass->MediaType : mtNone;
}

// Turns the first value of an element into display text, chosen by the element's class; further
// values are not shown. Classes not handled here, like an element without values, give an empty
// text.
std::string TagValueText(TDataElement& element, const std::string& namePattern,
                         const TFormatSettings& format) {
  if (element.GetValueCount() == 0) return {};
  if (auto* strings = dynamic_cast<TStringDataElement*>(&element)) {
    if (element.GetValueRep() != VR_PN) return strings->GetString(0);
    try {
      return FormatPersonName(strings->GetString(0), namePattern);
    } catch (const std::exception&) {
      // A pattern the formatter refuses shows the name as stored.
      return strings->GetString(0);
    }
  }
  if (auto* integers = dynamic_cast<TIntegerDataElement*>(&element))
    return std::to_string(integers->GetInteger(0));
  if (auto* floats = dynamic_cast<TFloatDataElement*>(&element)) {
    // Fifteen significant digits are what a double holds reliably, so no rounding noise shows. The
    // separator is exchanged afterwards: with a comma set, 0.5 reads "0,5".
    std::string text = TFloatDataElement::FormatGeneral(floats->GetFloat(0), 15);
    if (format.DecimalSeparator != '.')
      for (char& c : text)
        if (c == '.') c = format.DecimalSeparator;
    return text;
  }
  if (auto* dates = dynamic_cast<TDateTimeDataElement*>(&element)) {
    // An age such as "045Y" is held by the date class but is no calendar date, so it is shown as
    // stored.
    if (element.GetValueRep() == VR_AS) return dates->GetString(0);
    return DateTimeToStrBySettings(dates->GetDateTime(0), format);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Query datasets

TAjaxSeriesDataset::TAjaxSeriesDataset(const std::string& patientID, const std::string& studyUID,
                                       const std::string& seriesUID) {
  // ISO_IR 192 is the DICOM name of UTF-8.
  AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  // Both UID elements are added empty first, so they are part of the query whichever key is given.
  // Then just one key gets its value: the patient before the study, the study before the series.
  AddNewElement(tags::StudyInstanceUID);
  AddNewElement(tags::SeriesInstanceUID);
  if (!patientID.empty()) {
    // The dictionary does not know the private key.
    AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO)).AddString(patientID);
  } else if (!studyUID.empty()) {
    FindElement(tags::StudyInstanceUID)->AddString(studyUID);
  } else if (!seriesUID.empty()) {
    FindElement(tags::SeriesInstanceUID)->AddString(seriesUID);
  }
  for (std::uint32_t tag : kSeriesReturnKeys) AddNewElement(tag);
}

TAjaxInstanceDataset::TAjaxInstanceDataset(const std::string& seriesUID, const std::string& instanceUID) {
  // Each UID that is given narrows the search and an empty one stays open, so a series UID alone
  // finds all instances of the series. The SOP class is needed for the media type and the instance
  // number for sorting.
  AddNewElement(tags::SeriesInstanceUID);
  AddNewElement(tags::SOPClassUID);
  AddNewElement(tags::SOPInstanceUID);
  if (!seriesUID.empty()) FindElement(tags::SeriesInstanceUID)->AddString(seriesUID);
  if (!instanceUID.empty()) FindElement(tags::SOPInstanceUID)->AddString(instanceUID);
  AddNewElement(tags::InstanceNumber);
}

// ---------------------------------------------------------------------------
// Commands

bool IsViewerDocumentCommand(const std::string& command) {
  // A segment such as "1.2.840" is taken as a study UID. Anything that matches none of these forms
  // ends in AnswerUnknownCommand.
  return command.empty() || command == "main" || command.starts_with("viewer") || command.starts_with("1.");
}

TPacsViewerHtmlObject::TPacsViewerHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {
  Name = "viewer";
}

std::string TPacsViewerHtmlObject::Param(const std::string& name) const {
  // A request without parameters behaves like one with empty values, so the callers only test for
  // an empty text. Setting does the same when there is no session.
  return Request().Params ? Request().Params->Value(name) : std::string();
}

std::string TPacsViewerHtmlObject::Setting(const std::string& key) const {
  return Session ? Session->Settings.GetValue(key) : std::string();
}

const TPageCommands* TPacsViewerHtmlObject::CommandTable() const {
  using P = TPacsViewerHtmlObject;
  // The named rows answer the document and the calls of its script. The kAnySegment row hands
  // other segments to ShowViewerDocument, which decides whether they open the document.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, "ShowMain"},
      {kAnyMethod, "main", "", RunMember<&P::ShowMain>, "ShowMain"},
      {kAnyMethod, "ajaxgetseries", "", RunMember<&P::AjaxGetSeries>, "AjaxGetSeries"},
      {kAnyMethod, "ajaxgetinstances", "", RunMember<&P::AjaxGetInstances>, "AjaxGetInstances"},
      {kAnyMethod, "ajaxgetserpreview", "", RunMember<&P::AjaxGetSerPreview>, "AjaxGetSerPreview"},
      {kAnyMethod, "getnewseriespreview", "", RunMember<&P::GetNewSeriesPreview>, "GetNewSeriesPreview"},
      {kAnyMethod, "ajaxgetsettings", "", RunMember<&P::AjaxGetSettings>, "AjaxGetSettings"},
      {kAnyMethod, "ajaxtranslate", "", RunMember<&P::AjaxTranslate>, "AjaxTranslate"},
      {kAnyMethod, kAnySegment, "", RunMember<&P::ShowViewerDocument>, "ShowMain"},
  };
  static constexpr TPageCommands kTable{"TPacsViewerHtmlObject", kRows, ""};
  return &kTable;
}

namespace {

// The viewer's own routes ("viewer…") and a study UID as segment open the
// document too.
template <class TViewer>
int ShowDocumentFor(TViewer& page, const std::string& command) {
  // A template because the two viewer classes have different base classes and share no virtual
  // ShowMain.
  if (!IsViewerDocumentCommand(command)) return page.AnswerUnknownCommand(command);
  page.ShowMain();
  return 1;
}

}  // namespace

int TPacsViewerHtmlObject::ShowViewerDocument(const std::string& command) {
  return ShowDocumentFor(*this, command);
}

void TPacsViewerHtmlObject::ShowMain() {
  // Writes the same frame for each route and segment: neither a study nor a patient is named in
  // it. The data comes through the separate ajax commands.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  auto line = [&html](const std::string& text) { html += text + kCrLf; };
  line("<!DOCTYPE HTML>");
  line("<html>");
  line("  <head>");
  line("    <title>" + Request().ServerName + "</title>");
  line(
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, maximum-scale=1, "
      "user-scalable=0\">");
  line(
      "    <link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" "
      "href=\"/file/web/viewer/WebGL/webgl.css\">");
  line(
      "    <link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" "
      "href=\"/file/web/viewer/WebGL/data/sprites.css\">");
  line("    <link rel=\"shortcut icon\" href=\"" + Request().BaseURL + "file?name=web/" +
       EscapeHtml(CurrentLayout()) + "favicon.ico\" type=\"image/x-icon\" />");
  line("    <meta content=\"text/html; charset=utf-8\" http-equiv=\"Content-Type\">");
  std::error_code ec;
  // If the script's source is installed it is loaded through its module loader, otherwise the
  // built bundle is used. The overload with an error code does not throw, and a folder that cannot
  // be read counts as "not there".
  if (std::filesystem::exists(Request().DataDir + "web/viewer/WebGL/webgl.js", ec)) {
    line(
        "      <script data-main=\"/file/web/viewer/WebGL/webgl.js\" "
        "src=\"/file/web/viewer/WebGL/Require/require_c.js\"></script>");
  } else {
    line("      <script src=\"/file/web/viewer/WebGL/require.js\"></script>");
    line("      <script src=\"/file/web/viewer/WebGL/webgl-build.js\"></script>");
  }
  for (const char* text :
       {"  </head>", "  <body>", "    <div id=\"page_wrapper\">", "      <div class=\"menu\" id=\"topmenu\">",
        "      </div>", "      <div class=\"menu\" id=\"leftmenu\">", "      </div>",
        "      <div id=\"main\">", "      </div>", "      <div class=\"menu\" id=\"rightmenu\">",
        "      </div>", "    </div>", "    <iframe id=downloaditem style=\"display:none;\">", "  </body>",
        "</html>"})
    line(text);
  Answer().Text = std::move(html);
}

void TPacsViewerHtmlObject::AjaxGetSeries() {
  // Patient, study and series are passed on together, and the key dataset then uses the first that
  // is filled. The instance is looked at only when all three are empty. If it is not found,
  // seriesUID stays empty and so does the answer.
  const std::string patientID = Param("patid");
  const std::string studyUID = Param("studuid");
  std::string seriesUID = Param("seruid");
  const std::string instanceUID = Param("instuid");
  if (patientID.empty() && studyUID.empty() && seriesUID.empty() && !instanceUID.empty()) {
    // The series of the instance; the series query then applies the rules.
    std::unique_ptr<TRepDataset> row =
        Request().DB->SelectFirstByField("dicominstan", "dcm080018", instanceUID);
    if (row)
      if (TRepDataItem* item = row->FindItem("dcm20000E")) seriesUID = item->GetAsString();
  }
  Answer().Kind = 0;
  Answer().ContentType = "text/xml";
  Answer().Text = patientID.empty() && studyUID.empty() && seriesUID.empty()
                      ? std::string()
                      : GetSeriesXML(patientID, studyUID, seriesUID);
}

std::string TPacsViewerHtmlObject::GetSeriesXML(const std::string& patientID, const std::string& studyUID,
                                                const std::string& seriesUID) {
  // With no key at all, nothing would narrow the query to a patient, study or series.
  if (patientID.empty() && studyUID.empty() && seriesUID.empty()) return {};
  TAjaxSeriesDataset keys(patientID, studyUID, seriesUID);
  TDicomDBQuery query;
  std::unique_ptr<TDatasetList> list =
      query.FindDicom(*Request().DB, keys, qrlSeries, Session->UserID, Session->PacsAccessRules,
                      Session->HasRight("pacs_fullread"), kMaxRows);
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("series");
  // A missing list is treated like an empty one, so the client still gets a document with its root
  // element.
  for (int i = 0; list && i < list->GetCount(); ++i) {
    TDicomDataset& dataset = list->GetItem(i);
    const std::string uid = FirstValue(dataset, tags::SeriesInstanceUID);
    pugi::xml_node serie = root.append_child("serie");
    // pugixml copies the text it is given, so temporary strings may end with the statement, here
    // and in the methods below.
    serie.append_attribute("id") = uid.c_str();
    std::string url;
    TMediaType mediaType = mtNone;
    GetSeriesPreviewSource(uid, url, mediaType);
    // Only images and videos have frames and windows to describe. The details come from the one
    // representative instance, not from the whole series.
    if ((mediaType == mtImage || mediaType == mtVideo) && !url.empty()) AddImageInfo(serie, url);
    serie.append_attribute("mediatype") = SeriesMediaTypeText(mediaType).c_str();
    serie.append_attribute("count") = FirstValue(dataset, tags::NumberOfSeriesRelatedInstances).c_str();
    AddTags(serie, dataset);
  }
  return XmlText(document);
}

void TPacsViewerHtmlObject::GetSeriesPreviewSource(const std::string& seriesUID, std::string& url,
                                                   TMediaType& mediaType) {
  // Cleared first, so that a series without rows leaves an empty URL and mtNone, on which the
  // caller skips the image details.
  url.clear();
  mediaType = mtNone;
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
      "select se.urlpath||i.filename, i.dcm080016 FROM DICOMINSTAN i inner join DICOMSERIES se on "
      "(se.dcm20000E = i.dcm20000E) where se.dcm20000E = :1",
      {seriesUID}, kMaxRows);
  if (!rows || rows->GetCount() == 0) return;
  // One instance stands for the series, taken from about a third of the way in: with 100 rows it
  // is row 30.
  TBaseDataset& row = rows->GetItem(RepresentativeRow(rows->GetCount()));
  url = row.GetItem(0).GetAsString();
  mediaType = MediaTypeOfSOPClass(row.GetItem(1).GetAsString());
}

void TPacsViewerHtmlObject::AddImageInfo(pugi::xml_node& serie, const std::string& url) {
  TDataCache* cache = GlobalDataCache();
  // Without a cache the series is still listed, just without frame count and windows.
  if (!cache) return;
  // Borrowed only while the entries are written.
  TBorrowedImage image;
  try {
    image = TBorrowedImage(cache, url, false);
  } catch (const std::exception& e) {
    // One image that cannot be decoded must not cost the whole list, so the failure is logged and
    // the series goes without image details.
    Log(true, "Unable to decode \"" + platform::LogSafeText(url) + "\". Message: " + e.what());
    return;
  }
  if (!image) return;
  if (image->Status() != disOK) return;
  serie.append_attribute("framecount") = image->NumberOfFrames();
  pugi::xml_node list = serie.append_child("voilist");
  {
    // A processor that was just made still has the window the image starts with, and that is what
    // "reset" returns to.
    TDicomImageProcessor processor(*image);
    pugi::xml_node reset = list.append_child("voi");
    reset.append_attribute("voitype") = "reset";
    reset.append_attribute("desc") = T("Reset").c_str();
    reset.append_attribute("windowwidth") = processor.WindowWidth();
    reset.append_attribute("windowcenter") = processor.WindowCenter();
  }
  const TDicomImageVOILUT& voi = image->VOILUT();
  const int index = ExtraWindowIndex(voi.NumberOfWindows, voi.NumberOfVOILUTs);
  // An index of -1 means that the reset entry is the only one.
  if (index >= 0 && index < voi.NumberOfWindows) {
    // The list carries whole numbers, so a width of 350.5 is given as 350 and a centre of 41.5 as
    // 42. Text and attributes use the same rounded values and cannot disagree.
    const int width = RoundEven(voi.GetWindowWidth(index));
    const int centre = RoundEven(voi.GetWindowCenter(index));
    pugi::xml_node entry = list.append_child("voi");
    entry.append_attribute("voitype") = "wl";
    entry.append_attribute("desc") = FormatNumbers(T("(%d, %d)"), {width, centre}).c_str();
    entry.append_attribute("windowwidth") = width;
    entry.append_attribute("windowcenter") = centre;
  }
}

void TPacsViewerHtmlObject::AddTags(pugi::xml_node& parent, TDicomDataset& dataset) {
  // Pattern and format are fetched once for the whole dataset. Without a session the name pattern
  // is empty and the default format applies.
  const std::string pattern = Setting("global.personname");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings();
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    pugi::xml_node tag = parent.append_child("tag");
    tag.append_attribute("id") = TagToTagText(element.GetTag()).c_str();
    tag.append_attribute("value") = TagValueText(element, pattern, format).c_str();
    const std::string& name = DataDictionary().GetName(element.GetTag());
    // A tag the dictionary has no name for gets an empty description and is not sent through the
    // translation.
    tag.append_attribute("desc") = (name.empty() ? name : T(name)).c_str();
  }
}

void TPacsViewerHtmlObject::AjaxGetInstances() {
  Answer().Kind = 0;
  Answer().ContentType = "text/xml";
  const std::string seriesUID = Param("seruid");
  // No series UID gives an empty text instead of a document, as in AjaxGetSeries.
  Answer().Text = seriesUID.empty() ? std::string() : GetInstancesXML(seriesUID);
}

std::string TPacsViewerHtmlObject::GetInstancesXML(const std::string& seriesUID) {
  // The empty second key leaves the instance open, so the whole series is returned.
  TAjaxInstanceDataset keys(seriesUID, "");
  TDicomDBQuery query;
  std::unique_ptr<TDatasetList> list =
      query.FindDicom(*Request().DB, keys, qrlObjectInstance, Session->UserID, Session->PacsAccessRules,
                      Session->HasRight("pacs_fullread"), kMaxRows);
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("instances");
  if (list && list->GetCount() > 0) {
    // The nodes are written in list order, so the sorting by instance number has to come before
    // the loop.
    SortDatasetList(tags::InstanceNumber, *list, Language, true);
    for (int i = 0; i < list->GetCount(); ++i) {
      TDicomDataset& dataset = list->GetItem(i);
      pugi::xml_node instance = root.append_child("instance");
      instance.append_attribute("id") = FirstValue(dataset, tags::SOPInstanceUID).c_str();
      const std::string mediaType =
          InstanceMediaTypeText(MediaTypeOfSOPClass(FirstValue(dataset, tags::SOPClassUID)));
      if (!mediaType.empty()) instance.append_attribute("mediatype") = mediaType.c_str();
      AddTags(instance, dataset);
    }
  }
  return XmlText(document);
}

void TPacsViewerHtmlObject::AnswerStream(std::unique_ptr<TStream> stream) {
  // The stream may stand at its end after being written, so it is rewound before it is handed
  // over. It must not be null; the callers test that first. The answer takes over the ownership,
  // and the content type is JPEG whatever the stream holds.
  stream->Seek(0, TSeekOrigin::Beginning);
  Answer().Kind = 1;
  Answer().ContentType = "image/jpeg";
  Answer().SetStream(std::shared_ptr<TStream>(std::move(stream)));
}

void TPacsViewerHtmlObject::AjaxGetSerPreview() {
  // Answers a small picture for a series or one instance. Each early return leaves the answer as
  // it was, so the client gets no picture and no error text.
  const std::string seriesUID = Param("seruid");
  const std::string instanceUID = Param("instuid");
  if (seriesUID.empty() && instanceUID.empty()) return;
  // Generated test objects are built on request and answered here, without asking the database or
  // the storage.
  if (seriesUID.starts_with("TESTSERIES") || instanceUID.starts_with("TESTINSTANCE")) {
    std::unique_ptr<TFileDicomDataset> dataset = !seriesUID.empty()
                                                     ? TestDataList().CreateDatasetBySeriesUID(seriesUID)
                                                     : TestDataList().CreateDatasetByInstanceUID(instanceUID);
    if (!dataset) return;
    if (std::unique_ptr<TMemoryStream> preview = TDicomImagePreview::BuildJPEGPreview(*dataset, kPreviewSize))
      AnswerStream(std::move(preview));
    return;
  }
  TAjaxInstanceDataset keys(seriesUID, instanceUID);
  TDicomDBQuery query;
  // Asks for the file rows instead of datasets because the preview and URL columns are needed. The
  // access rules apply here as well, and the first row is the one shown.
  std::unique_ptr<TBaseDataList> rows =
      query.FindDB(*Request().DB, keys, TDicomDBQuery::kFileList, qrlObjectInstance, Session->PacsAccessRules,
                   Session->HasRight("pacs_fullread"), kMaxRows);
  if (!rows || rows->GetCount() == 0 || !Request().StorageControler) return;
  TBaseDataset& row = rows->GetItem(0);
  // A column missing from the row reads as empty text.
  auto column = [&row](std::string_view name) {
    TRepDataItem* item = row.FindItem(name);
    return item ? item->GetAsString() : std::string();
  };
  const std::string preview = column("preview");
  // The stored preview serves only requests for a series. A request for a certain instance needs
  // that instance's own picture, which is built further down.
  if (instanceUID.empty() && preview.find(".jpg") != std::string::npos) {
    // The stored preview, or nothing: the instance is not decoded instead.
    if (std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(preview))
      AnswerStream(std::move(file));
    return;
  }
  const std::string url = column("url");
  std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(url);
  if (!file) return;
  std::unique_ptr<TMemoryStream> picture = TDicomImagePreview::BuildPreview(*file, kPreviewSize);
  if (!picture) {
    // The empty answer is all the client sees; the log says which object.
    Log(true, "Unable to build a preview of \"" + platform::LogSafeText(url) + "\".");
    return;
  }
  AnswerStream(std::move(picture));
}

bool TPacsViewerHtmlObject::IsVisibleFileURL(const std::string& url) {
  // Splits at the last slash of either kind and keeps it with the folder: "a/b/c.jpg" is looked up
  // as "a/b/". A name without a folder, or a folder without a file name, is turned down before any
  // query.
  const std::size_t cut = url.find_last_of("/\\");
  if (cut == std::string::npos || cut + 1 == url.size()) return false;
  // The series stored in that folder, then the rows the user may see.
  std::unique_ptr<TBaseDataList> series = Request().DB->OpenSQL(
      "select dcm20000E from dicomseries where urlpath = :1", {url.substr(0, cut + 1)}, 100);
  for (int i = 0; series && i < series->GetCount(); ++i) {
    // Only the series UID is set, so the query returns all files of that series which the rules
    // let this user see.
    TAjaxInstanceDataset keys(series->GetItem(i).GetItem(0).GetAsString(), "");
    TDicomDBQuery query;
    std::unique_ptr<TBaseDataList> rows =
        query.FindDB(*Request().DB, keys, TDicomDBQuery::kFileList, qrlObjectInstance,
                     Session->PacsAccessRules, Session->HasRight("pacs_fullread"), kMaxRows);
    for (int r = 0; rows && r < rows->GetCount(); ++r) {
      // The whole URL has to equal a listed one; a matching folder is not enough.
      for (std::string_view name : {"preview", "url"}) {
        TRepDataItem* item = rows->GetItem(r).FindItem(name);
        if (item && item->GetAsString() == url) return true;
      }
    }
  }
  return false;
}

void TPacsViewerHtmlObject::GetNewSeriesPreview() {
  // Sends the file behind the URL as it is stored, without decoding or scaling it, unlike
  // AjaxGetSerPreview.
  const std::string url = Param("url");
  if (url.empty()) return;
  // Only a file the user's rules show: never a path, a configuration file
  // or another patient's object.
  if (!Request().StorageControler || !IsVisibleFileURL(url)) {
    Log(true, "Refused a preview URL the user's rules do not return. User: " +
                  (Session ? Session->UserID : std::string()));
    return;
  }
  std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(url);
  if (!file) {
    // A listed file that is gone (moved or removed meanwhile): no picture.
    Log(true, "Failed to get preview. URL: \"" + platform::LogSafeText(url) + "\"");
    return;
  }
  AnswerStream(std::move(file));
}

void TPacsViewerHtmlObject::AjaxGetSettings() {
  std::vector<std::string> lines;
  // The empty prefix matches each setting, so all of the session's settings are copied as
  // "name=value" lines.
  if (Session) Session->Settings.CopyByPrefix("", lines);
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("settings");
  for (const std::string& line : lines) {
    // Split at the first "=", so a value may contain more of them: "a=b=c" gives the name "a" and
    // the value "b=c". A line without "=" becomes a name with an empty value.
    const std::size_t eq = line.find('=');
    pugi::xml_node item = root.append_child("item");
    item.append_attribute("name") = line.substr(0, eq).c_str();
    item.append_attribute("value") = eq == std::string::npos ? "" : line.substr(eq + 1).c_str();
  }
  Answer().Kind = 0;
  Answer().ContentType = "text/xml";
  Answer().Text = XmlText(document);
}

void TPacsViewerHtmlObject::AjaxTranslate() {
  std::string text = Param("translate");
  Answer().Kind = 0;
  Answer().ContentType = "text/text";
  // The text is sent back unchanged, so the browser still has something to show.
  if (text.size() > kMaxTranslateLength) {
    Answer().Text = text;
    return;
  }
  // A database column name such as "DCM20000E" is translated by its attribute name. Only a path of
  // eight digits stands for a single tag; for any other path the text becomes empty.
  if (text.size() > 8 && text.starts_with("DCM")) {
    const std::string path = DBColumnNameToTagPath(text);
    const std::uint32_t tag = path.size() == 8 ? TagTextToTag(path) : 0;
    text = tag != 0 ? DataDictionary().GetName(tag) : std::string();
  }
  // Looked up only: browser texts never grow the catalogue.
  std::string translation;
  try {
    // Only a real translation is answered here; an unknown language or text falls through to the
    // end.
    if (auto language = Translator().FindLanguage(Language);
        language && language->Lookup(text, translation) == TLanguage::lkTranslated) {
      Answer().Text = translation;
      return;
    }
  } catch (const std::exception&) {
    // No translator: the text itself.
  }
  // For a column name this is the dictionary's name, since text was replaced above.
  Answer().Text = text;
}

// ---------------------------------------------------------------------------
// OHIF

TPacsViewerOHIFHtmlObject::TPacsViewerOHIFHtmlObject(TDynamicHtmlObject* parent)
    : TDynamicHtmlObject(parent) {
  // The same name as the built-in viewer's, so both are reached under the same address.
  Name = "viewer";
}

const TPageCommands* TPacsViewerOHIFHtmlObject::CommandTable() const {
  using P = TPacsViewerOHIFHtmlObject;
  // Has only the document routes. A command such as "ajaxgetseries" lands in the last row and is
  // answered as unknown.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, "ShowMain"},
      {kAnyMethod, "main", "", RunMember<&P::ShowMain>, "ShowMain"},
      {kAnyMethod, kAnySegment, "", RunMember<&P::ShowViewerDocument>, "ShowMain"},
  };
  // The exception text names the built-in viewer's class, as it always has.
  static constexpr TPageCommands kTable{"TPacsViewerHtmlObject", kRows, ""};
  return &kTable;
}

int TPacsViewerOHIFHtmlObject::ShowViewerDocument(const std::string& command) {
  return ShowDocumentFor(*this, command);
}

void TPacsViewerOHIFHtmlObject::ShowMain() {
  static constexpr const char* kDocument = "web/viewer/OHIFViewer/index.html";
  // Opened as binary so that the bytes are sent unchanged, without converting line ends.
  std::ifstream in(Request().DataDir + kDocument, std::ios::binary);
  // The message reaches the browser: it names the file as the site knows
  // it, below the data folder, and never the machine's folders.
  if (!in)
    throw EHtmlObjectException(std::string("Cannot open file \"") + kDocument + "\" in the data folder.");
  // Filled in only after the file was opened, so the exception above leaves no half-made answer.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  Answer().Text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RegisterPacsViewerPages() {
  // Makes both classes known by name first and then joins them to the PACS pages under those
  // names.
  TPageClassRegistry& registry = PageClassRegistry();
  registry.Register("TPacsViewerHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPacsViewerHtmlObject>(parent);
  });
  registry.Register("TPacsViewerOHIFHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPacsViewerOHIFHtmlObject>(parent);
  });
  // One of the two answers "viewer", as the session's viewer setting says.
  const auto webGL = [](const THtmlObject& parent) {
    // Without a session this is false, so the OHIF page answers.
    return parent.Session != nullptr && IsWebGLViewer(parent.Session->Settings.GetValue("viewer.viewer"));
  };
  registry.JoinFamily(kPacsPages, "TPacsViewerHtmlObject", 10, "", webGL);
  // Both pages join with the same number and opposite conditions, so exactly one of them fits a
  // request. The condition is captured by value because it is called after this function has
  // returned.
  registry.JoinFamily(kPacsPages, "TPacsViewerOHIFHtmlObject", 10, "",
                      [webGL](const THtmlObject& parent) { return !webGL(parent); });
}
