#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "web/jobs/WebSendJobs.h"

class TDBInterface;
class TDicomPrintFilmCreator;
class TFileDicomDataset;
class TFPCustomImage;
class TSessionInfo;
class TStorageControler;
class TStream;

/// Where the corner texts go on a print tile: none, drawn into the image,
/// or in bands added above and below it (a taller tile).
enum TPrintAnnotationPosition : std::int32_t { papNone = 0, papInImage = 1, papOffImage = 2 };

/// "none" 0, "inimage" 1, "offimage" 2; any other text (also another
/// letter case) 0.
TPrintAnnotationPosition AnnotationPositionFromText(std::string_view text);

/// Film rows and columns a print page may have (both inclusive).
inline constexpr int kMinFilmCells = 1;
inline constexpr int kMaxFilmCells = 10;
/// True when both lie between kMinFilmCells and kMaxFilmCells.
bool FilmLayoutValid(int rows, int columns);

/// The first frame of a stored Part 10 file (read whole from the stream's
/// position) rendered for printing: the image's own size, the renderer's
/// default window, the corner texts of the session's viewer settings drawn
/// as `position` says with the print font (DroidSans.ttf of the data
/// folder's "fonts"). nullptr when the file has no Pixel Data. No session
/// gives no corner texts. Raises what the renderer raises.
std::unique_ptr<TFPCustomImage> RenderPrintTile(TStream& stream, const TSessionInfo* session,
                                                TPrintAnnotationPosition position);

/// One film page laid out from stored files: the tiles of the URLs
/// [first, first + rows x columns) of `urls`, each rendered with
/// RenderPrintTile; a URL that is empty or does not open, or a file without
/// pixels, takes no cell. The page's patient, study and series attributes
/// come from the file at `templateURL`, read lazily.
class TPrintPageComposer {
 public:
  /// What a page came to.
  enum TOutcome { pcComposed, pcNoTile, pcNoTemplate };

  TPrintPageComposer(TStorageControler& storage, const TSessionInfo* session,
                     TPrintAnnotationPosition position, int rows, int columns);

  /// The index of the first URL whose file opens; -1 when none does.
  int FindTemplate(const std::vector<std::string>& urls) const;

  /// The page as a secondary-capture dataset (job) or a JPEG (preview);
  /// the outcome says why there is none. Tiles are rendered, copied into
  /// the page and freed one at a time. Raises EFilmCreatorException for a
  /// tile of another size than the page's first.
  std::unique_ptr<TFileDicomDataset> ComposeDataset(int page, const std::vector<std::string>& urls,
                                                    const std::string& templateURL, TOutcome& outcome) const;
  std::unique_ptr<TStream> ComposeJpeg(int page, const std::vector<std::string>& urls,
                                       const std::string& templateURL, TOutcome& outcome) const;

 private:
  /// A creator holding the page's tiles, or nullptr (the outcome says why).
  std::unique_ptr<TDicomPrintFilmCreator> Fill(int page, const std::vector<std::string>& urls,
                                               const std::string& templateURL,
                                               std::unique_ptr<TFileDicomDataset>& templateDataset,
                                               std::unique_ptr<TStream>& templateStream,
                                               TOutcome& outcome) const;

  TStorageControler& storage_;
  const TSessionInfo* session_;
  TPrintAnnotationPosition position_;
  int rows_;
  int columns_;
};

/// Prints stored instances on a DICOM printer: the items, in order, laid
/// out as film pages of FilmRows x FilmColumns tiles, one film session per
/// page over one association, with progress and a status message.
///
/// Fill it before the start: the database, storage controller, calling AE
/// title, printer ID (SetReceiverID), layout, annotation position and the
/// requesting session, of which the job keeps a copy (its viewer settings
/// label the tiles; its access rules decide which items it may print).
class TPrintDicomThread : public TCommonSendDicomThread {
 public:
  explicit TPrintDicomThread(std::string name);
  ~TPrintDicomThread() override;

  void SetAnnotationPosition(TPrintAnnotationPosition value) { annotationPosition_ = value; }
  void SetFilmColumns(std::int32_t value) { filmColumns_ = value; }
  void SetFilmOrientation(const std::string& value) { filmOrientation_ = value; }
  void SetImagePolarity(const std::string& value) { imagePolarity_ = value; }
  void SetFilmRows(std::int32_t value) { filmRows_ = value; }
  /// Keeps a copy of the session (the request's session may end before the
  /// job does).
  void SetSession(const TSessionInfo& session);

  TPrintAnnotationPosition AnnotationPosition() const { return annotationPosition_; }
  std::int32_t FilmColumns() const { return filmColumns_; }
  std::int32_t FilmRows() const { return filmRows_; }
  const std::string& FilmOrientation() const { return filmOrientation_; }
  const std::string& ImagePolarity() const { return imagePolarity_; }

 protected:
  void Execute() override;
  /// The association and the page loop; true when every page was printed.
  bool PrintFilms();
  /// Page `page` of the URLs as a film dataset, or nullptr (the outcome
  /// says why).
  std::unique_ptr<TFileDicomDataset> ComposeFilm(int page, const std::vector<std::string>& urls,
                                                 TPrintPageComposer::TOutcome& outcome);

 private:
  TPrintAnnotationPosition annotationPosition_ = papNone;
  std::int32_t filmColumns_ = 1;
  std::string filmOrientation_;
  std::string imagePolarity_;
  std::int32_t filmRows_ = 1;
  std::shared_ptr<const TSessionInfo> session_;
  // The URL lending every page its patient and study attributes: the first
  // item whose file opens; found once.
  int templateIndex_ = -2;
};
