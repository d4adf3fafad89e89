/*
 * Handles the print requests: a table routes GET to the receiver list, the preview or a job's
 * status, and POST or PUT to a new job. Starting a job reads and checks the JSON body, fills a job
 * object, registers it and starts it, then answers with the job's name as its ID. The preview
 * builds its page within the request: it turns UIDs into URLs, keeps those up to the wanted page
 * and answers the composed JPEG. Exceptions are not caught here, except to take a job that failed
 * to start out of the registry before passing the error on.
 */
#include "rest/RESTDicomPrintObject.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "host/Config.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/DICOMReceiverInfo.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"

using ojson = nlohmann::ordered_json;

namespace {

// Both the job start and the preview answer with this text. Its limits are written out, so it must
// change together with kMinFilmCells and kMaxFilmCells.
constexpr const char* kLayoutError = "filmrows and filmcolumns must lie between 1 and 10.";

// A decimal integer of 32 bits with an optional sign and nothing else;
// anything else raises the conversion error the preview answers with.
std::int32_t DecimalParameter(const std::string& text) {
  std::size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // At most ten digits, so the sum below cannot overflow 64 bits. Leading zeros count as digits:
  // "0000000007" is read as 7, but one more zero is refused. Empty text and a lone sign fail here
  // too.
  bool valid = at < text.size() && text.size() - at <= 10;
  std::int64_t value = 0;
  for (; valid && at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') {
      valid = false;
    } else {
      value = value * 10 + (text[at] - '0');
    }
  }
  // The sign is applied before the range check, so "-2147483648" passes while "2147483648" is
  // refused.
  if (valid && text[0] == '-') value = -value;
  if (!valid || value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    throw Exception("'" + platform::LogSafeText(text) + "' is not a valid integer value");
  }
  return static_cast<std::int32_t>(value);
}

// The non-empty pieces of a comma-separated list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes text.size(), where a trailing comma leaves an empty last piece that the
  // length test drops: "a,,b," gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A required member of the given JSON type; the library's message when it
// is missing or of another type.
std::string StringMember(const ojson& object, const char* name) { return object.at(name).get<std::string>(); }

std::int64_t IntegerMember(const ojson& object, const char* name) {
  const ojson& value = object.at(name);
  // The library's get would silently cut 2.5 down to 2, so a fraction has to be refused by type
  // first.
  if (!value.is_number_integer()) {
    throw Exception(std::string("The member \"") + name + "\" is no integer.");
  }
  return value.get<std::int64_t>();
}

}  // namespace

TRESTDICOMPrintObject::TRESTDICOMPrintObject() { Name = "dicomprint"; }

const TPageCommands* TRESTDICOMPrintObject::CommandTable() const {
  using P = TRESTDICOMPrintObject;
  // The table is static because the caller receives a pointer to it that must outlive this call. A
  // GET segment taken by kAnySegment is handled as a job ID.
  static constexpr TPageCommand kRows[] = {
      {kGet, "receivers", "", RunMember<&P::GetReceivers>, ""},
      {kGet, "preview", "", RunMember<&P::SendPreview>, ""},
      {kGet, kAnySegment, "", RunMember<&P::GetSendStatusOfSegment>, ""},
      {kPost | kPut, "", "", RunMember<&P::StartPrintJob>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, kSendRight};
  return &kTable;
}

// Returns true once the 400 answer is written; the caller must then return without touching the
// answer again.
bool TRESTDICOMPrintObject::RefuseLayout(int rows, int columns) {
  if (FilmLayoutValid(rows, columns)) return false;
  AnswerError(fcException, htBadRequest, kLayoutError);
  return true;
}

void TRESTDICOMPrintObject::StartPrintJob() {
  BeginAnswer(htNotFound);
  // Everything is read and checked before the job exists: a bad body
  // starts nothing.
  const ojson body = ojson::parse(ReadBody());
  const ojson& dataset = body.at("dataset");
  if (!dataset.is_object()) throw Exception("The request has no object \"dataset\".");
  const std::string receiver = StringMember(dataset, "receiver");
  const std::string polarity = StringMember(dataset, "imagepolarity");
  const std::string orientation = StringMember(dataset, "filmoriantation");
  const std::int64_t rows = IntegerMember(dataset, "filmrows");
  const std::int64_t columns = IntegerMember(dataset, "filmcolumns");
  const std::string annotation = StringMember(dataset, "annotationpos");
  const auto instances = dataset.at("instanceuids").get<std::vector<std::string>>();
  const auto series = dataset.at("seriesuids").get<std::vector<std::string>>();
  const bool inRange =
      rows >= kMinFilmCells && rows <= kMaxFilmCells && columns >= kMinFilmCells && columns <= kMaxFilmCells;
  // The comparison is made on the 64-bit values, before any narrowing: 4294967297 cut to 32 bits
  // would become 1 and pass as a valid layout.
  if (!inRange) {
    AnswerError(fcException, htBadRequest, kLayoutError);
    return;
  }
  // Films go only to a printer the receiver list offers.
  if (Request().DB == nullptr || !IsJobReceiver(*Request().DB, UserTypeName(utDicomPrinter), receiver)) {
    GlobalLog().Warning(
        "[REST] Refused to start the print job: the receiver is not an active printer. Receiver ID: \"" +
        platform::LogSafeText(receiver, 64) + "\". IP: " + Request().RemoteIP);
    throw Exception("Refused to start the print job: the receiver is not an active printer.");
  }

  auto job = std::make_shared<TPrintDicomThread>(NewJobID());
  if (Session != nullptr) job->SetSession(*Session);
  job->SetDatabase(Request().DB);
  job->SetStorageController(Request().StorageControler);
  job->SetCallingAETitle(Settings().GetDicomAETitle());
  job->SetReceiverID(receiver);
  job->SetImagePolarity(polarity);
  job->SetFilmOrientation(orientation);
  // The casts lose nothing, since both values have passed the layout check above.
  job->SetFilmRows(static_cast<std::int32_t>(rows));
  job->SetFilmColumns(static_cast<std::int32_t>(columns));
  job->SetAnnotationPosition(AnnotationPositionFromText(annotation));
  // Named instances go in as they are; the job checks them against the
  // user's rules when it runs, keeping the pages as numbered here.
  for (const std::string& uid : instances) job->AddItem(uid);
  // Series are resolved now, so the job receives plain instance UIDs after the named ones. An
  // instance both named and contained in a listed series is passed to AddItem twice.
  for (const std::string& uid : series)
    for (const std::string& instance : FindSeriesInstanceUIDs(uid)) job->AddItem(instance);

  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  // The job is registered before it starts, so its status can be looked up from its first moment.
  // If Start throws, the entry is removed again, or the registry would keep a job that never ran.
  registry.Add(job);
  try {
    job->Start();
  } catch (...) {
    registry.Remove(*job);
    throw;
  }
  AnswerOkWithID(job->Name(), htCreated);
}

void TRESTDICOMPrintObject::SendPreview() {
  BeginAnswer(htNotFound);
  auto param = [this](const char* name) {
    return Request().Params != nullptr ? Request().Params->Value(name) : std::string();
  };
  // Without request parameters the text is empty, which DecimalParameter refuses with an
  // exception, so these three numbers have no defaults.
  const std::int32_t page = DecimalParameter(param("filmindex"));
  const std::int32_t rows = DecimalParameter(param("filmrows"));
  const std::int32_t columns = DecimalParameter(param("filmcolumns"));
  const TPrintAnnotationPosition position = AnnotationPositionFromText(param("annotationpos"));
  // Must come before the cell arithmetic: a negative count cast to std::size_t would become a huge
  // number.
  if (RefuseLayout(rows, columns)) return;
  Answer().Text.clear();
  // These early returns, like the later ones, leave the status as BeginAnswer prepared it; OK is
  // set only once a JPEG exists.
  if (page < 0 || Request().DB == nullptr || Session == nullptr) return;

  // Named instances first (only those the user's rules show), then the
  // series' instances (their look-up applies the rules), at most
  // kMaxPreviewInstances in all.
  std::vector<std::string> uids = SplitList(param("instanceuids"));
  // Cutting the list before the look-up bounds the size of that query. Places freed by hidden
  // instances can then be filled from the series.
  if (uids.size() > kMaxPreviewInstances) uids.resize(kMaxPreviewInstances);
  const std::unordered_set<std::string> visible =
      VisibleInstanceUIDs(*Request().DB, uids, Session->PacsAccessRules, Session->HasRight("pacs_fullread"));
  // Filtering the list, rather than walking the unordered set, keeps the order of the request,
  // which decides the cell each image gets.
  std::erase_if(uids, [&visible](const std::string& uid) { return visible.count(uid) == 0; });
  for (const std::string& seriesUID : SplitList(param("seriesuids"))) {
    if (uids.size() >= kMaxPreviewInstances) break;
    for (std::string& uid : FindSeriesInstanceUIDs(seriesUID)) {
      if (uids.size() >= kMaxPreviewInstances) break;
      uids.push_back(std::move(uid));
    }
  }

  // Unknown instances leave no gap. Only the URLs up to the page's end
  // are looked up.
  const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  // Page 1 of a 2 x 3 layout has 6 cells and needs 12 URLs, those of page 0 included. The page is
  // widened before 1 is added, so the highest page number does not overflow an int.
  const std::size_t needed = (static_cast<std::size_t>(page) + 1) * cells;
  std::vector<std::string> urls;
  for (const std::string& uid : uids) {
    if (urls.size() >= needed) break;
    std::string url = GetInstanceURL(uid);
    if (!url.empty()) urls.push_back(std::move(url));
  }
  // With 6 cells, page 1 exists only from the seventh URL on; exactly 6 URLs end here without an
  // image.
  if (urls.size() <= static_cast<std::size_t>(page) * cells) return;

  std::unique_ptr<TStream> jpeg = ComposePreview(page, rows, columns, urls, position);
  if (!jpeg) return;
  jpeg->SetPosition(0);
  Answer().ContentType = "image/jpeg";
  Answer().Kind = 1;
  Answer().SetStream(std::shared_ptr<TStream>(std::move(jpeg)));
  Answer().Status = htOK;
}

// Checks the layout itself because it is public and can be called without SendPreview. The
// template is sought among all URLs passed in, not just those of the page, and a negative index
// means none was found, so it must not be used as a subscript. The outcome stays local: the caller
// sees only a stream or nullptr.
std::unique_ptr<TStream> TRESTDICOMPrintObject::ComposePreview(int page, int rows, int columns,
                                                               const std::vector<std::string>& urls,
                                                               TPrintAnnotationPosition position) {
  if (Request().StorageControler == nullptr || !FilmLayoutValid(rows, columns)) return nullptr;
  TPrintPageComposer composer(*Request().StorageControler, Session, position, rows, columns);
  const int templateIndex = composer.FindTemplate(urls);
  if (templateIndex < 0) return nullptr;
  TPrintPageComposer::TOutcome outcome = TPrintPageComposer::pcNoTemplate;
  return composer.ComposeJpeg(page, urls, urls[static_cast<std::size_t>(templateIndex)], outcome);
}
