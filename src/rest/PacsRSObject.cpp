#include "rest/PacsRSObject.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "rest/DicomJSONComunication.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/framework/Http.h"
#include "web/framework/HttpServer.h"
#include "web/framework/WebServer.h"

namespace {

constexpr std::string_view kLogTag = "[DICOMweb] ";
constexpr int kMaxRows = TCommonDBRESTHtmlObject::kMaxSearchRows;
constexpr std::string_view kDicomJSON = "application/dicom+json";
constexpr std::string_view kExplicitLittle = "1.2.840.10008.1.2.1";

using platform::SameTextAscii;

bool IsHexTag(std::string_view text, std::uint32_t& tag) {
  if (text.size() != 8) return false;
  tag = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    tag = tag << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// One step of a bulk-data tag path: an attribute, and for a sequence that
// the path passes through, the item (counted from 0); -1 for the last step.
struct TTagPathStep {
  std::uint32_t tag = 0;
  int item = -1;
};

// "7FE00010", or a path into items: "00880200/0/7FE00010" (tag, item
// index, tag ...), as the metadata write them. False for anything else.
bool ParseTagPath(std::string_view text, std::vector<TTagPathStep>& steps) {
  steps.clear();
  for (;;) {
    const std::size_t slash = text.find('/');
    TTagPathStep step;
    if (!IsHexTag(text.substr(0, slash), step.tag)) return false;
    if (slash == std::string_view::npos) {
      steps.push_back(step);
      return true;
    }
    text.remove_prefix(slash + 1);
    const std::size_t next = text.find('/');
    if (next == std::string_view::npos) return false;
    const std::string_view index = text.substr(0, next);
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), step.item);
    if (error != std::errc() || end != index.data() + index.size() || step.item < 0 || steps.size() >= 64)
      return false;
    steps.push_back(step);
    text.remove_prefix(next + 1);
  }
}

// Float Pixel Data or Double Float Pixel Data with values; nullptr when the
// dataset has neither.
TDataElement* FloatPixelData(TDicomDataset& dataset) {
  for (const std::uint32_t tag : {tags::FloatPixelData, tags::DoubleFloatPixelData}) {
    TDataElement* element = dataset.FindElement(tag);
    if (element != nullptr && element->GetValueCount() > 0) return element;
  }
  return nullptr;
}

// Frame `index` of float or double pixel data: `perFrame` values from value
// index x perFrame, as their little-endian bytes; no holder when the values
// end first.
TImageDataElement::TValuePart FloatFrameBytes(TDataElement& element, int index, std::int64_t perFrame) {
  if (perFrame <= 0 || index < 0) return {};
  const bool wide = element.GetValueRep() == VR_OD || element.GetTag() == tags::DoubleFloatPixelData;
  const std::int64_t width = wide ? 8 : 4;
  const std::int64_t first = perFrame * index;
  auto bytes = std::make_shared<TBytes>();
  if (auto* numbers = dynamic_cast<TFloatDataElement*>(&element)) {
    if (first + perFrame > numbers->GetValueCount()) return {};
    bytes->resize(static_cast<std::size_t>(perFrame * width));
    std::uint8_t* out = bytes->data();
    for (std::int64_t i = 0; i < perFrame; ++i, out += width) {
      const double value = numbers->GetFloat(static_cast<int>(first + i));
      if (wide) {
        std::memcpy(out, &value, sizeof value);
      } else {
        const float single = static_cast<float>(value);
        std::memcpy(out, &single, sizeof single);
      }
    }
  } else {
    std::string all;
    if (!DicomElementBytes(element, all) ||
        static_cast<std::int64_t>(all.size()) < (first + perFrame) * width)
      return {};
    const auto* from = reinterpret_cast<const std::uint8_t*>(all.data()) + first * width;
    bytes->assign(from, from + perFrame * width);
  }
  return {bytes, std::span<const std::uint8_t>(bytes->data(), bytes->size())};
}

// Reads a stored file with its pixel data left in it: the dataset reads
// them from `file` (which it keeps) only when asked.
void LoadWithoutPixels(TFileDicomDataset& dataset, std::unique_ptr<TStream> file) {
  TStream& stream = *file;
  dataset.SetBulkDataSource(std::make_shared<TStreamBulkDataSource>(std::move(file)));
  dataset.LoadFileFromStream(stream);
  dataset.SetBulkDataSource(nullptr);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// An attribute named by eight hexadecimal digits or by its keyword.
bool ParamTag(std::string_view name, std::uint32_t& tag) {
  if (IsHexTag(name, tag)) return true;
  const std::optional<std::uint32_t> named = DataDictionary().FindKeyword(name);
  if (!named) return false;
  tag = *named;
  return true;
}

// Parameters that steer a search rather than name a key, and the session's
// own.
bool IsControlParam(std::string_view name) {
  static constexpr std::string_view kControls[] = {"limit",   "offset",        "includefield",
                                                   "orderby", "fuzzymatching", kSessionCookieName};
  for (std::string_view control : kControls) {
    if (SameTextAscii(name, control)) return true;
  }
  return false;
}

std::string ParamName(std::string_view line) { return std::string(line.substr(0, line.find('='))); }

std::string ParamValue(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
}

// The value of the first parameter of that name in any letter case.
std::string ParamAnyCase(const TRequestParams* params, std::string_view name, bool* present = nullptr) {
  if (present != nullptr) *present = false;
  if (params == nullptr) return {};
  for (std::size_t i = 0; i < params->Count(); ++i) {
    const std::string& line = (*params)[i].Text;
    if (SameTextAscii(ParamName(line), name)) {
      if (present != nullptr) *present = true;
      return ParamValue(line);
    }
  }
  return {};
}

void AddKeyValue(TDicomDataset& keys, std::uint32_t tag, const std::string& value) {
  TDataElement* element = keys.FindElement(tag);
  if (element == nullptr) element = keys.AddNewElement(tag);
  if (element == nullptr) return;  // a tag the dictionary cannot make
  if (auto* dated = dynamic_cast<TDateTimeDataElement*>(element)) {
    // Read as a C-FIND key is read: one value or a list, a range between
    // two values, or open on either side ("-20240101", "20240101-").
    dated->SetQueryMode(true);
    dated->ParseText(value);
    if (dated->Status() == TDataElement::kErrorKept) throw EDicomException(dated->Message());
    return;
  }
  element->AddString(value);
}

// A random 128-bit identifier as 8-4-4-4-12 lower-case hex digits.
std::string RandomIdentifier() {
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Client text in printable ASCII without quotes, for a header value.
std::string HeaderSafe(std::string_view text, std::size_t maxLength) {
  std::string safe;
  for (char c : text.substr(0, maxLength)) safe += c > ' ' && c < 127 && c != '"' && c != '\\' ? c : '?';
  return safe;
}

// The Warning header of a search that left out keys: one warning per key,
// from the host the client asked for.
std::string IgnoredKeysWarning(const std::vector<std::string>& names, std::string_view host) {
  constexpr std::size_t kMaxNamed = 16;
  constexpr std::size_t kMaxNameLength = 64;
  std::string agent = HeaderSafe(host, 255);
  if (agent.empty()) agent = "-";
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kMaxNamed; ++i) {
    if (!text.empty()) text += ", ";
    text += "299 " + agent + ": \"The search key " + HeaderSafe(names[i], kMaxNameLength) +
            " cannot be matched at this level and was ignored.\"";
  }
  return text;
}

std::string ItemText(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

TDicomWSPath ParseDicomWSPath(std::string_view text) {
  TDicomWSPath path;
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::vector<std::string_view> parts = SplitPath(text);
  static constexpr std::pair<std::string_view, TDicomWSResources> kWords[] = {
      {"metadata", dwsrMetadata}, {"rendered", dwsrRendered},   {"thumbnail", dwsrThumbnail},
      {"bulkdata", dwsrBulkdata}, {"pixeldata", dwsrPixeldata}, {"frames", dwsrFrame},
  };
  bool found = false;
  for (const auto& [word, resource] : kWords) {
    for (std::string_view part : parts) {
      if (SameTextAscii(part, word)) {
        path.Resource = resource;
        found = true;
        break;
      }
    }
    if (found) {
      if (SameTextAscii(parts.back(), word)) parts.pop_back();
      break;
    }
  }
  if (!found && !parts.empty()) {
    const std::string_view last = parts.back();
    if (last == "studies" || last == "series" || last == "instances") {
      path.Search = true;
      path.Level = std::string(last);
      parts.pop_back();
    }
  }
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string_view key = parts[i];
    const std::string_view value = parts[i + 1];
    if (key == "studies" || key == "series" || key == "instances") {
      if (value.empty()) path.Malformed = true;
      std::string& uid = key == "studies"  ? path.StudyUID
                         : key == "series" ? path.SeriesUID
                                           : path.InstanceUID;
      uid = std::string(value);
    } else if (key == "frames") {
      // One frame number or a list of them joined by ",".
      path.Frames.clear();
      for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        int number = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
        if (error != std::errc() || end != item.data() + item.size() || number < 1 ||
            number > kMaxDicomWSFrame || path.Frames.size() >= kMaxDicomWSFrames) {
          path.Malformed = true;
          path.Frames.clear();
          break;
        }
        path.Frames.push_back(number);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      path.Frame = path.Frames.empty() ? 0 : path.Frames.front();
      path.Resource = dwsrPixeldata;
    }
  }
  return path;
}

int DicomWSCountParam(const TRequestParams* params, std::string_view name, int cap) {
  bool present = false;
  const std::string text = ParamAnyCase(params, name, &present);
  if (!present) return -1;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range && !text.empty() && text[0] != '-') return cap;
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value > cap ? cap : static_cast<int>(value);
}

std::unique_ptr<TDicomDataset> BuildDicomWSSearchKeys(const TDicomWSPath& path, const TRequestParams* params,
                                                      TQRLevel& level,
                                                      const std::function<bool(std::uint32_t)>& canMatch,
                                                      std::vector<std::string>* ignored) {
  std::string study = path.StudyUID;
  std::string series = path.SeriesUID;
  if (path.Search) {
    if (study.empty()) study = ParamAnyCase(params, "STUDYINSTANCEUID");
    if (series.empty()) series = ParamAnyCase(params, "SERIESINSTANCEUID");
  }
  std::unique_ptr<TDicomDataset> keys;
  if (path.Level == "studies") {
    level = qrlStudy;
    keys = std::make_unique<TWebRSStudyQueryDataset>();
  } else if (path.Level == "series") {
    level = qrlSeries;
    keys = std::make_unique<TWebRSSeriesQueryDataset>();
    if (!study.empty()) AddKeyValue(*keys, tags::StudyInstanceUID, study);
  } else if (path.Level == "instances") {
    level = qrlObjectInstance;
    keys = std::make_unique<TWebRSInstanceQueryDataset>();
    if (!study.empty()) AddKeyValue(*keys, tags::StudyInstanceUID, study);
    if (!series.empty()) AddKeyValue(*keys, tags::SeriesInstanceUID, series);
  } else {
    return nullptr;
  }
  // Return keys named by the client, by tag or keyword.
  const std::string include = ParamAnyCase(params, "includefield");
  int items = 0;
  for (std::string_view rest = include; !rest.empty() && items < kMaxIncludeFields; ++items) {
    const std::size_t comma = rest.find(',');
    std::uint32_t tag = 0;
    if (ParamTag(rest.substr(0, comma), tag) && keys->FindElement(tag) == nullptr) keys->AddNewElement(tag);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (params == nullptr) return keys;
  for (std::size_t i = 0; i < params->Count(); ++i) {
    const std::string& line = (*params)[i].Text;
    const std::string name = ParamName(line);
    if (IsControlParam(name)) continue;
    std::string value = ParamValue(line);
    std::uint32_t tag = 0;
    // A name that is no attribute, or one the level keeps no column of,
    // would be dropped from the search: the client is told instead.
    if (!ParamTag(name, tag) || (canMatch && !canMatch(tag))) {
      if (ignored != nullptr) ignored->push_back(name);
      continue;
    }
    // A UID already given (by the path or, below its level, by the
    // parameter) is one key value, not two.
    if (tag == tags::StudyInstanceUID || tag == tags::SeriesInstanceUID) {
      if (TDataElement* given = keys->FindElement(tag); given != nullptr && given->GetValueCount() > 0)
        continue;
    }
    if (tag == tags::PatientName && !value.empty() && value.back() != '*') value += '*';
    try {
      AddKeyValue(*keys, tag, value);
    } catch (const std::exception&) {
      // The reason would repeat the value, which may be patient data and
      // goes to the log.
      throw EDicomWSKeyException("The search key " + platform::LogSafeText(name) +
                                 " has a value it cannot take.");
    }
  }
  return keys;
}

TRESTJsonPacsRSObject::TRESTJsonPacsRSObject() : codec_(std::make_unique<TDICOMJSONRESTComunication>()) {
  Name = "rs";
  Codec = codec_.get();
  ReadRight = "pacs_fullread";
  PacsTables = true;
}

TRESTJsonPacsRSObject::~TRESTJsonPacsRSObject() = default;

const TPageCommands* TRESTJsonPacsRSObject::CommandTable() const {
  using P = TRESTJsonPacsRSObject;
  static constexpr TPageCommand kRows[] = {
      {kGet, "studies", "", RunMember<&P::Serve>, ""},
      {kGet, "series", "", RunMember<&P::Serve>, ""},
      {kGet, "instances", "", RunMember<&P::Serve>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

int TRESTJsonPacsRSObject::AnswerCommandException(const std::exception& e) {
  GlobalLog().Warning(std::string(kLogTag) + "Request failed. Message: " + e.what());
  Fail(fcException, htInternalServerError);
  return 1;
}

void TRESTJsonPacsRSObject::Fail(TFailureCode code, THttpStatus status) {
  // The DICOM JSON codec writes no failure envelope: the body stays empty.
  Answer().ContentType = PageContentType;
  Answer().Kind = 0;
  Answer().Stream.reset();
  Answer().Text = Codec->Error(code, "");
  Answer().Status = status;
}

void TRESTJsonPacsRSObject::FailQuery(std::string_view request, const std::exception& e) {
  GlobalLog().Warning(std::string(kLogTag) + std::string(request) + " failed. Message: " + e.what());
  Fail(fcDBQueryError, htInternalServerError);
}

void TRESTJsonPacsRSObject::AnswerObject(const std::shared_ptr<THugeStream>& stream,
                                         std::string contentType) {
  stream->SetPosition(0);
  Answer().ContentType = std::move(contentType);
  Answer().Kind = 1;
  Answer().Text.clear();
  Answer().SetStream(stream);
  Answer().Status = htOK;
  LogAccess("", "", "dicomwebrs", "pixel", atRead);
}

bool TRESTJsonPacsRSObject::FullRead() const { return SessionHasRight("pacs_fullread"); }

std::string TRESTJsonPacsRSObject::OrderBy(TQRLevel level) const {
  std::string order = ParamAnyCase(Request().Params, "orderby");
  if (order.empty() && Session != nullptr) order = Session->Settings.GetValue("pacs.orderresult");
  std::string text = order == "studydateasc"    ? "st.dcm080020 asc, st.dcm080030 asc"
                     : order == "studydatedesc" ? "st.dcm080020 desc, st.dcm080030 desc"
                                                : std::string(kPatientNameOrder);
  // Rows equal in the order keys (studies of one day, the series of a
  // study) come by their row keys, so that pages read one after another
  // neither repeat nor leave out a row.
  text += ", st.id";
  if (level == qrlSeries || level == qrlObjectInstance) text += ", se.id";
  if (level == qrlObjectInstance) text += ", i.id";
  return text;
}

std::string TRESTJsonPacsRSObject::BaseAddress() const {
  const std::string scheme = Request().Protocol.empty() ? std::string("http") : Request().Protocol;
  const std::string host = Request().Header != nullptr ? Request().Header->Host : std::string();
  return scheme + "://" + host;
}

void TRESTJsonPacsRSObject::Serve(const std::string& command) {
  BeginAnswer(htNotFound);
  if (Session == nullptr || (!FullRead() && Session->PacsAccessRules.empty())) {
    Fail(fcUnauthorized, htUnauthorized);
    return;
  }
  const std::string servicePath = Path.empty() ? command : command + "/" + Path;
  const TDicomWSPath path = ParseDicomWSPath(servicePath);
  if (path.Malformed) {
    Fail(fcDBQueryError, htInternalServerError);
    return;
  }
  if (path.Search) {
    Search(path);
    return;
  }
  switch (path.Resource) {
    case dwsrInstance:
      Answer().Status = htNotImplemented;
      break;
    case dwsrMetadata:
      Metadata(path);
      break;
    case dwsrRendered:
      Rendered(path);
      break;
    case dwsrThumbnail:
      break;
    case dwsrBulkdata:
      BulkData(path, servicePath);
      break;
    case dwsrPixeldata:
    case dwsrFrame:
      Frame(path);
      break;
  }
}

void TRESTJsonPacsRSObject::Search(const TDicomWSPath& path) {
  // A large answer leaves as it is built; its header then goes before the
  // page returns and says what the server would have said after it.
  TTextAnswerBuilder answer(Request().AnswerStream, [this] {
    if (Answer().Header == nullptr) return;
    Answer().Header->SetStatus(htOK);
    Answer().Header->SetContentType(std::string(kDicomJSON));
    if (Answer().Header->CacheControl.empty()) Answer().Header->SetCacheControl(kPageCacheControl);
  });
  try {
    const int limit = DicomWSCountParam(Request().Params, "limit", kMaxRows);
    const int offset = DicomWSCountParam(Request().Params, "offset", kMaxDicomWSOffset);
    TDicomDBQuery query;
    query.DB = Request().DB;
    TQRLevel level = qrlStudy;
    const TQRLevel searched = path.Level == "series"      ? qrlSeries
                              : path.Level == "instances" ? qrlObjectInstance
                                                          : qrlStudy;
    std::vector<std::string> ignored;
    std::unique_ptr<TDicomDataset> keys = BuildDicomWSSearchKeys(
        path, Request().Params, level, [&](std::uint32_t tag) { return query.CanMatch(tag, searched); },
        &ignored);
    if (!keys) return;
    if (!ignored.empty() && Answer().Header != nullptr)
      Answer().Header->Warning =
          IgnoredKeysWarning(ignored, Request().Header != nullptr ? Request().Header->Host : std::string());
    query.SetOrderBy(OrderBy(searched));
    if (limit >= 0) query.SetMaxCount(limit);
    if (offset > 0) query.SetSkipCount(offset);
    std::string& out = answer.Text();
    out = "[";
    bool connected = true;
    if (limit != 0) {
      bool first = true;
      query.EachDicom(*Request().DB, *keys, level, "", Session->PacsAccessRules, FullRead(), kMaxRows,
                      [&](TDicomDataset& response) {
                        if (!first) out += ',';
                        first = false;
                        AppendDicomJSONObject(out, response, false);
                        connected = answer.Flush();
                        return connected;
                      });
    }
    out += ']';
    if (answer.Streamed()) {
      // A client that went away is no failure of the search.
      if (connected) answer.End();
      Answer().Status = htOK;
      return;
    }
    Answer().Text = std::move(out);
    Answer().ContentType = kDicomJSON;
    Answer().Status = htOK;
  } catch (const EDicomWSKeyException& e) {
    // The client's mistake: said in the answer, before any of it left.
    GlobalLog().Info(std::string(kLogTag) + "Search refused. Message: " + e.what());
    Answer().ContentType = "text/plain; charset=utf-8";
    Answer().Kind = 0;
    Answer().Stream.reset();
    Answer().Text = e.what();
    Answer().Status = htBadRequest;
  } catch (const std::exception& e) {
    // After the first piece the answer cannot change its status any more;
    // the connection is cut instead (the stream is left without its end).
    FailQuery("Search", e);
  }
}

std::unique_ptr<TBaseDataList> TRESTJsonPacsRSObject::FindInstanceRows(const TDicomWSPath& path) {
  const int limit = DicomWSCountParam(Request().Params, "limit", kMaxRows);
  const int offset = DicomWSCountParam(Request().Params, "offset", kMaxDicomWSOffset);
  TQRLevel level = qrlStudy;
  std::unique_ptr<TDicomDataset> keys;
  if (!path.SeriesUID.empty() || !path.InstanceUID.empty()) {
    level = qrlObjectInstance;
    keys = std::make_unique<TWebRSInstanceQueryDataset>();
    if (!path.StudyUID.empty()) AddKeyValue(*keys, tags::StudyInstanceUID, path.StudyUID);
    if (!path.SeriesUID.empty()) AddKeyValue(*keys, tags::SeriesInstanceUID, path.SeriesUID);
    if (!path.InstanceUID.empty()) AddKeyValue(*keys, tags::SOPInstanceUID, path.InstanceUID);
  } else if (!path.StudyUID.empty()) {
    level = qrlSeries;
    keys = std::make_unique<TWebRSSeriesQueryDataset>();
    AddKeyValue(*keys, tags::StudyInstanceUID, path.StudyUID);
  } else {
    keys = std::make_unique<TWebRSStudyQueryDataset>();
  }
  TDicomDBQuery query;
  // The file list joins every table, whatever the level.
  query.SetOrderBy(OrderBy(qrlObjectInstance));
  if (limit >= 0) query.SetMaxCount(limit);
  if (offset > 0) query.SetSkipCount(offset);
  if (limit == 0) return std::make_unique<TBaseDataList>();
  return query.FindDB(*Request().DB, *keys, TDicomDBQuery::kFileList, level, Session->PacsAccessRules,
                      FullRead(), kMaxRows);
}

void TRESTJsonPacsRSObject::Metadata(const TDicomWSPath& path) {
  try {
    std::unique_ptr<TBaseDataList> rows = FindInstanceRows(path);
    TMetaDicomJSONList list;
    TPatientHandOut handOut(*Request().DB);
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      const std::string url = ItemText(row, "url");
      try {
        TBorrowedImage image(GlobalDataCache(), url, false);
        if (image.Get() != nullptr && image.Get()->Dataset() != nullptr) {
          // The cached image is shared: a patient changed since, or text
          // to be answered in UTF-8, goes into a copy.
          std::unique_ptr<TDicomDataset> changed = handOut.ChangedInUTF8(row, *image.Get()->Dataset());
          list.Add(changed ? *changed : *image.Get()->Dataset());
          continue;
        }
      } catch (const std::exception& e) {
        // Objects that are no image (documents, reports) have no decoded
        // image; their metadata come from the stored file.
        GlobalLog().Debug(std::string(kLogTag) + "No image of \"" + platform::LogSafeText(url) +
                          "\". Message: " + e.what());
      }
      std::unique_ptr<TStream> file =
          Request().StorageControler != nullptr ? Request().StorageControler->OpenFile(url) : nullptr;
      if (!file) continue;
      TFileDicomDataset dataset;
      LoadWithoutPixels(dataset, std::move(file));
      if (dataset.GetCount() == 0) continue;
      // DICOM JSON is UTF-8 whatever the stored character set.
      (void)handOut.DatasetInUTF8(row, dataset);
      list.Add(dataset);
    }
    Answer().Text = list.AsJSON();
    Answer().ContentType = kDicomJSON;
    Answer().Status = htOK;
    LogAccess("", "", "dicomwebrs", "meta", atRead);
  } catch (const std::exception& e) {
    FailQuery("Metadata", e);
  }
}

void TRESTJsonPacsRSObject::BulkData(const TDicomWSPath& path, const std::string& servicePath) {
  try {
    const std::size_t at = servicePath.find("bulkdata/");
    if (at == std::string::npos) return;
    const std::string rest = servicePath.substr(at + 9);
    const std::size_t slash = rest.find('/');
    const std::string uid = rest.substr(0, slash);
    std::string tagPath = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!tagPath.empty() && tagPath.back() == '/') tagPath.pop_back();
    std::vector<TTagPathStep> steps;
    if (uid.empty() || !ParseTagPath(tagPath, steps)) {
      Fail(fcMissingValues, htInternalServerError);
      return;
    }
    TDicomWSPath one;
    one.InstanceUID = uid;
    (void)path;
    std::unique_ptr<TBaseDataList> rows = FindInstanceRows(one);
    if (rows->GetCount() == 0 || Request().StorageControler == nullptr) return;
    std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(ItemText(rows->GetItem(0), "url"));
    if (!file) return;
    TFileDicomDataset dataset;
    LoadWithoutPixels(dataset, std::move(file));
    // The value the path names: a top-level attribute, or one inside the
    // items it passes through.
    TDicomDataset* holder = &dataset;
    TDataElement* element = nullptr;
    for (const TTagPathStep& step : steps) {
      element = holder->FindElement(step.tag);
      if (step.item < 0) break;
      if (element == nullptr || element->GetValueRep() != VR_SQ || step.item >= element->GetValueCount()) {
        element = nullptr;
        break;
      }
      holder = &element->GetItem(step.item);
    }
    const std::uint32_t tag = steps.back().tag;
    if (element == nullptr || element->GetValueCount() == 0) {
      Fail(fcMissingValues, htInternalServerError);
      return;
    }
    auto stream = std::make_shared<THugeStream>();
    std::string bytes;
    if (auto* pixels = dynamic_cast<TImageDataElement*>(element);
        pixels != nullptr && tag == tags::PixelData && holder == &dataset) {
      // The first frame: the first value of encapsulated data, or the first
      // frame's bytes cut from a native value by the image's geometry.
      TImageDataElement::TValuePart first;
      if (pixels->Encapsulated()) {
        first = pixels->GetValuePart(0, 0, pixels->GetValueSize(0));
      } else {
        first = NativeFrameBytes(*pixels, 0, NativeFrameBits(dataset), pixels->GetValueCount() > 1);
        // A value shorter than one frame, or attributes that give none, is
        // answered as it is.
        if (!first.Holder) first = pixels->GetValuePart(0, 0, pixels->GetValueSize(0));
      }
      if (!first.Bytes.empty()) stream->Write(first.Bytes.data(), first.Bytes.size());
    } else if (DicomElementBytes(*element, bytes)) {
      stream->Write(bytes.data(), bytes.size());
    }
    std::string contentType = "application/octet-stream";
    if (tag == tags::EncapsulatedDocument) {
      if (TDataElement* mime = holder->FindElement(tags::MIMETypeOfEncapsulatedDocument);
          mime != nullptr && mime->GetValueCount() > 0) {
        std::string type(platform::Trim(mime->GetString(0)));
        if (!type.empty()) contentType = std::move(type);
      }
    }
    AnswerObject(stream, std::move(contentType));
  } catch (const std::exception& e) {
    FailQuery("Bulk data", e);
  }
}

void TRESTJsonPacsRSObject::Frame(const TDicomWSPath& path) {
  if (path.Frames.empty()) {
    Fail(fcDBQueryError, htInternalServerError);
    return;
  }
  try {
    std::unique_ptr<TBaseDataList> rows = FindInstanceRows(path);
    if (rows->GetCount() == 0) return;
    const std::string url = ItemText(rows->GetItem(0), "url");
    TBorrowedImage image(GlobalDataCache(), url, false);
    if (image.Get() == nullptr || image.Get()->Dataset() == nullptr) return;
    TDicomImage& decoded = *image.Get();
    TDicomDataset& dataset = *decoded.Dataset();
    TImageDataElement* pixels = decoded.PixelDataElement();
    if (pixels == nullptr) {
      if (auto* found = dynamic_cast<TImageDataElement*>(dataset.FindElement(tags::PixelData)))
        pixels = found;
    }
    // Float and double pixel data are frames as well, one value a pixel.
    TDataElement* floats = pixels == nullptr ? FloatPixelData(dataset) : nullptr;
    if ((pixels == nullptr || pixels->GetValueCount() == 0) && floats == nullptr) {
      Fail(fcImageFrameOutOfRange, htInternalServerError);
      return;
    }
    const bool encapsulated = pixels != nullptr && pixels->Encapsulated();
    std::string syntax;
    if (encapsulated) syntax = TransferSyntaxes().GetUID(pixels->TransferSyntax());
    // Native frames are held little endian whatever the stored syntax.
    if (syntax.empty()) syntax = kExplicitLittle;
    const int frames =
        std::max(TDataCache::VideoFrameCount(dataset), encapsulated ? pixels->GetValueCount() : 1);
    for (const int number : path.Frames) {
      if (number > frames || (encapsulated && number > pixels->GetValueCount())) {
        Fail(fcImageFrameOutOfRange, htInternalServerError);
        return;
      }
    }
    // One part per frame, in the order asked; the answer starts with the
    // first. Only the asked frames' bytes are read (the pixel data of a
    // cached image stay in the stored file), one frame at a time.
    const std::string boundary = RandomIdentifier();
    const std::string location = BaseAddress() + (Request().Header != nullptr ? Request().Header->URI : "");
    auto stream = std::make_shared<THugeStream>();
    std::string start;
    for (const int number : path.Frames) {
      const int index = number - 1;
      TImageDataElement::TValuePart part;
      if (encapsulated) {
        part = pixels->GetValuePart(index, 0, pixels->GetValueSize(index));
      } else {
        // Native frames follow one another in one value (or stand in values
        // of their own, one per frame), each as long as the image's own
        // geometry makes it, in bits.
        part = pixels != nullptr
                   ? NativeFrameBytes(*pixels, index, decoded.GetFrameBits(),
                                      pixels->GetValueCount() >= number && pixels->GetValueCount() > 1)
                   : FloatFrameBytes(*floats, index,
                                     static_cast<std::int64_t>(decoded.Rows()) * decoded.Columns() *
                                         decoded.SamplesPerPixel());
        if (!part.Holder) {
          GlobalLog().Warning(std::string(kLogTag) + "Frame " + std::to_string(number) + " of \"" +
                              platform::LogSafeText(url) + "\" is not in the stored pixel data.");
          Fail(fcImageFrameOutOfRange, htInternalServerError);
          return;
        }
      }
      const std::string contentId = "<" + RandomIdentifier() + "@dicom-multipart>";
      if (start.empty()) start = contentId;
      const std::string head =
          "--" + boundary + "\r\nContent-Location: " + location + "\r\nContent-ID: " + contentId +
          "\r\nContent-Type: application/octet-stream; transfer-syntax=" + syntax + "\r\n\r\n";
      stream->Write(head.data(), head.size());
      if (!part.Bytes.empty()) stream->Write(part.Bytes.data(), part.Bytes.size());
      stream->Write("\r\n", 2);
    }
    const std::string tail = "--" + boundary + "--";
    stream->Write(tail.data(), tail.size());
    AnswerObject(stream, "multipart/related; start=\"" + start +
                             "\"; type=\"application/octet-stream\"; boundary=" + boundary);
  } catch (const std::exception& e) {
    FailQuery("Frame", e);
  }
}

void TRESTJsonPacsRSObject::Rendered(const TDicomWSPath& path) {
  try {
    std::unique_ptr<TBaseDataList> rows = FindInstanceRows(path);
    if (rows->GetCount() == 0 || Request().StorageControler == nullptr) return;
    std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(ItemText(rows->GetItem(0), "url"));
    if (!file) return;
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(*file);
    TDataElement* document = dataset.FindElement(tags::EncapsulatedDocument);
    std::string bytes;
    if (document == nullptr || document->GetValueCount() == 0 || !DicomElementBytes(*document, bytes)) {
      Fail(fcDBQueryError, htInternalServerError);
      return;
    }
    // The value is padded to an even length; a PDF ends at its "%%EOF".
    auto stream = std::make_shared<THugeStream>();
    stream->Write(bytes.data(), bytes.size());
    AnswerObject(stream, "application/pdf");
  } catch (const std::exception& e) {
    FailQuery("Rendered", e);
  }
}
