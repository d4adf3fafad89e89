/*
 * Lays stored images out as film pages and prints them on a DICOM printer from a job thread.
 * Execute loads the printer and calls PrintFilms, which associates, turns the items into one URL
 * each and then, page by page, has ComposeFilm build a film and the client print it. ComposeFilm
 * goes through TPrintPageComposer, whose Fill opens, renders and places the tiles; the JPEG
 * preview is built from the same Fill. The outcome is told by the status message, so the early
 * returns of PrintFilms set one first.
 */
#include "web/jobs/PrintDicomJob.h"

#include <algorithm>
#include <exception>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DimseStatus.h"
#include "host/Config.h"
#include "host/Log.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImage.h"
#include "imaging/FPImageConverter.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/jobs/DicomPrintFilmCreator.h"
#include "web/jobs/PrintDicomClient.h"
#include "web/jobs/ViewerAnnotations.h"
#include "web/jobs/detail/JobLog.h"

namespace {

constexpr std::string_view kLogTag = "[DicomPrint] ";

constexpr const char* kPrintFont = "DroidSans.ttf";

void LogWarning(const std::string& text) { webpacs::detail::LogJobLine(etWarning, kLogTag, text); }

// Settings that cannot be read leave the default folder in place. The slash is added only when
// missing, so "/data" and "/data/" both give "/data/fonts/", while an empty setting gives the
// relative "fonts/".
std::string FontFolder() {
  std::string dataDir = "/data/";
  try {
    dataDir = Settings().GetDataDir();
  } catch (const std::exception&) {
    // No configuration (tests): the key's default.
  }
  if (!dataDir.empty() && dataDir.back() != '/') dataDir += '/';
  return dataDir + "fonts/";
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the job and the preview

TPrintAnnotationPosition AnnotationPositionFromText(std::string_view text) {
  if (text == "inimage") return papInImage;
  if (text == "offimage") return papOffImage;
  return papNone;
}

// PrintFilms relies on this check before it divides by rows x columns: with both at least 1 the
// divisor is not zero, and the largest page has 100 cells.
bool FilmLayoutValid(int rows, int columns) {
  return rows >= kMinFilmCells && rows <= kMaxFilmCells && columns >= kMinFilmCells &&
         columns <= kMaxFilmCells;
}

std::unique_ptr<TFPCustomImage> RenderPrintTile(TStream& stream, const TSessionInfo* session,
                                                TPrintAnnotationPosition position) {
  // The file is read from where the stream stands, so Fill rewinds it first. The dataset is
  // declared before the image that reads it and so outlives it.
  TFileDicomDataset dataset;
  dataset.LoadFileFromStream(stream);
  if (dataset.FindElement(tags::PixelData) == nullptr) return nullptr;
  // The corner texts are built before the image reads the dataset: they
  // convert its texts to UTF-8, which the pixels do not care about.
  std::vector<std::string> lines;
  if (position != papNone && session != nullptr) BuildViewerAnnotations(dataset, *session, lines);
  TDicomImage image(dataset);
  TFPImageConverter converter(image);
  for (const std::string& line : lines) converter.AddAnnotation(line);
  converter.SetFontFolder(FontFolder());
  converter.SetFontName(kPrintFont);
  converter.SetShowAnnotations(position);
  return converter.TakeImage();
}

// ---------------------------------------------------------------------------
// TPrintPageComposer

TPrintPageComposer::TPrintPageComposer(TStorageControler& storage, const TSessionInfo* session,
                                       TPrintAnnotationPosition position, int rows, int columns)
    : storage_(storage), session_(session), position_(position), rows_(rows), columns_(columns) {}

// Opening the file is the only test; the stream is dropped at once and Fill opens the file again.
// Empty URLs, which stand for hidden or unknown items, are skipped without asking the storage.
int TPrintPageComposer::FindTemplate(const std::vector<std::string>& urls) const {
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (urls[i].empty()) continue;
    if (storage_.OpenFile(urls[i])) return static_cast<int>(i);
  }
  return -1;
}

std::unique_ptr<TDicomPrintFilmCreator> TPrintPageComposer::Fill(
    int page, const std::vector<std::string>& urls, const std::string& templateURL,
    std::unique_ptr<TFileDicomDataset>& templateDataset, std::unique_ptr<TStream>& templateStream,
    TOutcome& outcome) const {
  // The outcome changes only once the template is loaded and the tiles have been tried, so the
  // early returns need not set it.
  outcome = pcNoTemplate;
  if (templateURL.empty()) return nullptr;
  templateStream = storage_.OpenFile(templateURL);
  if (!templateStream) return nullptr;
  templateStream->SetPosition(0);
  // Lazily: the page needs the template's attributes, not its pixels.
  templateDataset = std::make_unique<TFileDicomDataset>();
  templateDataset->LoadFileFromStream(*templateStream, true);

  auto creator = std::make_unique<TDicomPrintFilmCreator>(*templateDataset);
  creator->SetRows(rows_);
  creator->SetColumns(columns_);
  const std::size_t cells = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_);
  // Pages count from 0: with 2 rows and 2 columns page 2 starts at URL 8 and takes 8 to 11. With
  // 10 URLs the second loop condition stops it after 9, leaving a part-filled page.
  const std::size_t first = static_cast<std::size_t>(page) * cells;
  for (std::size_t i = 0; i < cells && first + i < urls.size(); ++i) {
    const std::string& url = urls[first + i];
    if (url.empty()) continue;
    std::unique_ptr<TStream> stream = storage_.OpenFile(url);
    if (!stream) continue;
    stream->SetPosition(0);
    // One tile at a time: rendered, copied into the page, freed.
    std::unique_ptr<TFPCustomImage> tile = RenderPrintTile(*stream, session_, position_);
    // RenderPrintTile gives nullptr for a file without pixels. An exception it raises is not
    // caught here: it ends the page and, in the job, the whole print run.
    if (tile) creator->AddImage(*tile);
  }
  outcome = creator->ImageCount() > 0 ? pcComposed : pcNoTile;
  return outcome == pcComposed ? std::move(creator) : nullptr;
}

std::unique_ptr<TFileDicomDataset> TPrintPageComposer::ComposeDataset(int page,
                                                                      const std::vector<std::string>& urls,
                                                                      const std::string& templateURL,
                                                                      TOutcome& outcome) const {
  // Kept in this frame, so that the template dataset and the stream it is lazily read from last
  // until CreateFilmDataset is done.
  std::unique_ptr<TFileDicomDataset> templateDataset;
  std::unique_ptr<TStream> templateStream;
  std::unique_ptr<TDicomPrintFilmCreator> creator =
      Fill(page, urls, templateURL, templateDataset, templateStream, outcome);
  if (!creator) return nullptr;
  return creator->CreateFilmDataset();
}

std::unique_ptr<TStream> TPrintPageComposer::ComposeJpeg(int page, const std::vector<std::string>& urls,
                                                         const std::string& templateURL,
                                                         TOutcome& outcome) const {
  std::unique_ptr<TFileDicomDataset> templateDataset;
  std::unique_ptr<TStream> templateStream;
  std::unique_ptr<TDicomPrintFilmCreator> creator =
      Fill(page, urls, templateURL, templateDataset, templateStream, outcome);
  if (!creator) return nullptr;
  return creator->CreateJpegPreview();
}

// ---------------------------------------------------------------------------
// TPrintDicomThread

TPrintDicomThread::TPrintDicomThread(std::string name) : TCommonSendDicomThread(std::move(name)) {}

TPrintDicomThread::~TPrintDicomThread() = default;

void TPrintDicomThread::SetSession(const TSessionInfo& session) {
  // The copy is changed while it is still private, then stored as a pointer to const: from there
  // on the job only reads it.
  auto copy = std::make_shared<TSessionInfo>(session);
  // The copy serves the corner texts and the access check; the session's
  // key is no business of the job.
  copy->SessionID.clear();
  session_ = std::move(copy);
}

void TPrintDicomThread::Execute() {
  SetProgress(1);
  if (Items().empty()) {
    SetMessage("Nothing to print!");
  } else {
    SetMessage("Loading Printer");
    try {
      if (LoadReceiver()) {
        PrintFilms();
      } else {
        SetMessage("Failed to load printer. User id was: " + ReceiverID());
      }
    } catch (const std::exception& e) {
      SetMessage(std::string("Error - Message: ") + e.what());
    }
  }
  // Success, failure and an exception caught above all come through here, so 100 means finished,
  // not printed.
  SetProgress(100);
  HoldFinalStatus();
}

std::unique_ptr<TFileDicomDataset> TPrintDicomThread::ComposeFilm(int page,
                                                                  const std::vector<std::string>& urls,
                                                                  TPrintPageComposer::TOutcome& outcome) {
  outcome = TPrintPageComposer::pcNoTemplate;
  if (Storage() == nullptr) return nullptr;
  TPrintPageComposer composer(*Storage(), session_.get(), annotationPosition_, filmRows_, filmColumns_);
  // -2 means not searched yet, -1 searched without finding a file; the test below turns the -1
  // away before it can become an index. The search covers the URLs of the whole job, so a page can
  // take its attributes from an item on another page.
  if (templateIndex_ == -2) templateIndex_ = composer.FindTemplate(urls);
  if (templateIndex_ < 0) return nullptr;
  return composer.ComposeDataset(page, urls, urls[static_cast<std::size_t>(templateIndex_)], outcome);
}

bool TPrintDicomThread::PrintFilms() {
  const TDICOMReceiverInfo& printer = ReceiverInfo();
  if (printer.DicomAuthType < 0 || printer.DicomAuthType > 2) {
    SetMessage("Unknown user authentification type. Receiver: " + printer.GetDescription());
    return false;
  }
  if (!FilmLayoutValid(filmRows_, filmColumns_)) {
    SetMessage("filmrows and filmcolumns must lie between 1 and 10.");
    return false;
  }
  SetMessage("Printing data");

  TPrintDicomClient client;
  // A printer configured for TLS is reached over TLS or not at all: its
  // user name and passcode never cross the network in the clear.
  if (AddressClientToNode(client, printer, callingAETitle_))
    LogWarning("Printer " + printer.GetDescription() +
               " has no TLS: its user name is sent without passcode.");
  // An empty polarity keeps the client's own "NORMAL". The orientation is passed on even when
  // empty, because empty has a meaning there: the attribute is left out of the film box.
  if (!imagePolarity_.empty()) client.SetPolarity(imagePolarity_);
  client.SetFilmOrientation(filmOrientation_);

  if (!client.ConnectToPrinter()) {
    SetMessage("Failed to connect to printer. AETitle: " + printer.AETitle +
               ", IP Address: " + printer.IPAddress + ", Port: " + printer.IPPort + ".");
    return false;
  }
  SetMessage("Successfully connected to printer");

  const std::vector<std::string> items = Items();
  const int cells = filmRows_ * filmColumns_;
  // Rounded up: 10 items on 4 cells give (10 + 3) / 4 = 3 pages, the last with two items.
  const int pages = (static_cast<int>(items.size()) + cells - 1) / cells;

  // Items the user's rules hide take their place like unknown ones: no
  // tile, and the pages stay as the user numbered them.
  std::unordered_set<std::string> visible;
  // Without a database or a session the set stays empty, so no item gets a URL and nothing is
  // printed.
  if (Database() != nullptr && session_) {
    visible = VisibleInstanceUIDs(*Database(), items, session_->PacsAccessRules,
                                  session_->HasRight("pacs_fullread"));
  }
  std::vector<std::string> urls;
  urls.reserve(items.size());
  std::string seriesUID;
  std::string serverPatID;
  for (const std::string& uid : items) {
    std::string url;
    seriesUID.clear();
    serverPatID.clear();
    if (visible.count(uid) > 0) GetInstanceLocation(uid, url, seriesUID, serverPatID);
    // One entry per item, empty ones included: Fill finds a page by position, so leaving one out
    // would shift the pages after it.
    urls.push_back(std::move(url));
  }

  bool result = true;
  int printed = 0;
  for (int p = 0; p < pages; ++p) {
    TPrintPageComposer::TOutcome outcome = TPrintPageComposer::pcNoTemplate;
    std::unique_ptr<TFileDicomDataset> film = ComposeFilm(p, urls, outcome);
    if (outcome == TPrintPageComposer::pcNoTemplate) {
      printed = 0;
      break;
    }
    // A page none of whose items gives a tile is no film; the next pages
    // still print.
    if (!film) continue;
    const TDimseStatus status = client.PrintFilm(*film);
    // The page's pixels are freed before the next page is composed, so two films are not held at
    // once.
    film.reset();
    try {
      GlobalAccessLog().AddAccess(printer.ID, printer.IPAddress, serverPatID, seriesUID, "dicom", "webprint",
                                  atRead);
    } catch (const std::exception& e) {
      LogWarning("Unable to record an access. Message: " + std::string(e.what()));
    }
    // DSDuplicateSOPInstance counts as printed too. Warnings need no case of their own, since
    // PrintFilm already answers them with DSSuccess.
    if (status == DSSuccess || status == DSDuplicateSOPInstance) {
      ++printed;
      // The product is taken in 64 bits and the page counts from 0: 4 pages give 0, 24, 49 and 74,
      // and Execute sets 100.
      SetProgress(static_cast<std::int32_t>(static_cast<std::int64_t>(p) * 99 / pages));
      SetMessage("Print film " + std::to_string(p + 1) + " of " + std::to_string(pages) + ".");
    } else {
      SetMessage("Unable to connect or print data. Receiver: \"" + printer.GetDescription() +
                 "\". Status message: " + std::string(DimseStatusText(status)) + ".");
      result = false;
      break;
    }
  }
  if (result && printed == 0) {
    // Not one page had an image: nothing went to the printer.
    SetMessage("Failed to load any image to print.");
    result = false;
  }
  // The early returns above leave the release to the client's destructor; here it happens before
  // the success message is set.
  client.Release();
  if (result) SetMessage("Successfully printed dicom data.");
  return result;
}
