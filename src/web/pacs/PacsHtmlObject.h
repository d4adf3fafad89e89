#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "session/DICOMReceiverInfo.h"
#include "web/pacs/BasicQueryHtmlObject.h"

class TDatasetList;
class TDBInterface;

/// The query keys of a series-level archive query of the PACS pages: the
/// character set, the level, the server patient ID and the patient, study
/// and series keys, all empty.
class TWebQRDataset : public TDicomDataset {
 public:
  TWebQRDataset();
};

/// The same keys without the series ones, for patient- and study-level
/// searches.
class TWebQRDatasetPatientAndStudy : public TDicomDataset {
 public:
  TWebQRDatasetPatientAndStudy();
};

/// The columns of a DICOMSERIES row that deleting and moving use.
struct TPacsSeriesRow {
  std::string ID;
  std::string SeriesUID;
  std::string URLPath;
  std::string AETitle;
  /// Every series row of the study, read in pages of `pageRows` rows.
  static std::vector<TPacsSeriesRow> OfStudy(TDBInterface& db, const std::string& studyUid, int pageRows);
};

/// A node a send or burn job may store to (a USERS row).
using TPacsReceiver = TJobReceiver;

struct TPacsJobKind;
class TBasicSendDicomThread;

/// "/pacs": the archive's query page with its result tree of patients,
/// studies and series, the terms of use a user accepts once, the saved
/// queries and job entries of the second menu row, and the parent of the
/// PACS child pages. One object per request.
///
/// PACS access: the session holds "pacs_fullread" or at least one PACS
/// access rule; without it every command reads as unknown.
class TPacsHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TPacsHtmlObject(TDynamicHtmlObject* parent);
  ~TPacsHtmlObject() override;

  /// The pseudo-right of the command table that HasPacsAccess stands for.
  static constexpr std::string_view kPacsAccessRight = "pacs_fullread or access rules";

  /// Adds the child pages and records the read access, then dispatches.
  int HandleRequest(THttpThrd* thread) override;
  /// Marks the command as handled by this page.
  void BeforeCommand(const std::string& command) override;
  /// The query page and the terms (PACS access), deleting, moving and
  /// editing ("web_pacsadmin"), the send and burn jobs ("web_forward") and
  /// the download job (PACS access). A command whose right is missing
  /// reads as unknown.
  const TPageCommands* CommandTable() const override;
  /// kPacsAccessRight is HasPacsAccess; other rights the session's.
  bool HasCommandRight(std::string_view right) const override;
  void RenderBeforeChildren() override { RenderMainMenu(); }
  void RenderAfterChildren() override { RenderJobMenu(); }
  /// Coded patient attributes as words, sizes and weights with their unit.
  std::string GetValueDisplayText(std::uint32_t tag, const std::string& text) override;

  bool HasPacsAccess() const;

  /// The query page once the user accepted the terms, else the terms.
  void ShowMainOrTerms();
  void ShowMain();
  void ShowTerms();
  void AcceptTerms();

  /// Applies the saved query with that record ID to the request: its order
  /// (unless the request has one), its criteria as form parameters and as
  /// ShortcutValues. An unknown ID changes nothing; an expression the
  /// evaluator refuses raises.
  void ApplyQueryShortcut(const std::string& id);
  /// Writes ShortcutValues into the query dataset with the wildcard rules;
  /// refusals are appended to `error` ("<br>" between them, values
  /// escaped). True when `error` is empty afterwards.
  bool CheckShortcutValues(TDicomDataset& dataset, std::string& error, int minimum);

  /// The series of the query page's criteria; nullptr (and the reasons in
  /// `error`) when a criterion is refused. No criteria and no saved query:
  /// an empty list without a query.
  std::unique_ptr<TDatasetList> GetStandardQueryList(std::string& error);
  /// The same criteria at patient or study level; not ordered.
  std::unique_ptr<TDatasetList> GetPatientStudyQueryList(bool patientLevel, std::string& error);
  /// The series of "PatID=<server patient ID>", "StudyUID=<uid>" or
  /// "SeriesUID=<uid>"; another key restricts nothing.
  std::unique_ptr<TDatasetList> GetSeriesListByKey(const std::string& key);
  /// The series named by the parameters "studuid", "seruid" and
  /// "SERVERPATID".
  std::unique_ptr<TDatasetList> GetSelectedSeriesList();
  /// The ORDER BY text of the mode "orderby" (else "pacs.orderresult");
  /// unknown modes order by patient name.
  std::string GetOrderBy() const;

  /// The whole query page into the answer text; `list` may be nullptr (refused
  /// criteria) and is emptied.
  void RenderQueryFormAndResultList(TDatasetList* list, const std::string& error);
  void GetOrderByForm(std::string& html);
  /// The tree of the results, which are moved out of `list`.
  void BuildResultTree(std::string& html, TDatasetList& list, int& patientCount, bool readOnly);
  void RenderStudies(std::string& html, TDatasetList& patient, bool readOnly);
  void RenderSeriesOfStudy(std::string& html, TDatasetList& study, bool readOnly);
  void RenderPatientEntry(std::string& html, TDicomDataset& dataset,
                          const std::vector<std::string>& modalities, bool readOnly);
  void RenderStudyEntry(std::string& html, TDicomDataset& dataset, bool readOnly);
  void RenderSeriesEntry(std::string& html, TDicomDataset& dataset, bool readOnly);
  /// "backurl=" + the request's non-empty parameters but "oldseriesuids"
  /// and "message", percent-encoded.
  std::string GetBackUrlParam() const;

  void RenderMainMenu();
  void RenderJobMenu();

  // Deleting a patient's studies, a study or a series.
  void AskDelete();
  void RealDelete();
  /// Moves the series folder into the DELETE folder of its store and, when
  /// moved or forced, deletes every instance row and the series row. True
  /// when the rows are gone.
  bool MoveDicomSeriesToDeletedFolder(const std::string& seriesId, const std::string& seriesUid,
                                      const std::string& folderUrl, bool force);

  // Moving a study or a series to another patient.
  void SearchMoveDestination();
  std::string GetMoveDestinationList(TDatasetList& list, int& patientCount);
  std::string GetMoveDestinationPatientHtml(TDicomDataset& dataset,
                                            const std::vector<std::string>& modalities);
  std::string GetMoveDestinationStudiesHtml(TDatasetList& patient);
  std::string GetMoveDestinationStudyHtml(TDicomDataset& dataset);
  void AskMove();
  void RealMove();
  /// Re-stores every instance of the series under the destination patient
  /// and study in the series `newSeriesUid`, with new SOP instance UIDs
  /// (CopySeriesToPatient). True when each instance of the series was
  /// stored.
  bool MoveDicomSeriesToNewPatient(TDicomDataset* destPatient, const std::string& seriesUid,
                                   const std::string& destStudyUid, const std::string& callingAETitle,
                                   const std::string& newSeriesUid);

  // Editing the attributes of a study or a series.
  void ShowEditStudy();
  void AskEditStudy();
  void RealEditStudy();
  void ShowEditSeries();
  void AskEditSeries();
  void RealEditSeries();

  /// Whether the session's download, burn or send job holds the item
  /// (level 0 patient, 1 study, 2 series).
  bool IsInDownloadJob(int level, const std::string& value) const;
  bool IsInBurnJob(int level, const std::string& value) const;
  bool IsInSendJob(int level, const std::string& value) const;

  // The session's send, burn and download jobs: one job of each kind per
  // session, named by the kind and the session identifier, so that no
  // request reaches another session's job.
  // The commands that change a job (add, start, cancel, collect) take the
  // session's confirmation token, as acceptterms does.
  /// The active nodes (status 1) with AE title, address and port, by login
  /// name; only those of the kind "DicomBurner" when `burnersOnly`.
  std::vector<TPacsReceiver> GetReceivers(bool burnersOnly) const;
  void AddToSendJob();
  void ShowSendJob();
  /// Starts the job only for a receiver that GetReceivers lists.
  void StartSendJob();
  void CancelSendJob();
  void AddToBurnJob();
  void ShowBurnJob();
  void StartBurnJob();
  void CancelBurnJob();
  void AddToDownloadJob();
  void ShowDownloadJob();
  void StartDownloadJob();
  void CancelDownloadJob();
  /// Streams the finished archive from disk and removes the file; raises
  /// when the archive is not ready.
  void DownloadFileDownloadJob();

  bool CommandHandled = false;
  /// Rows per page of the listings that deleting, moving and editing read
  /// until none is left.
  int ListPageRows = 10000;
  std::string OldSeriesUIDs;
  /// Lines of tag text, "=" and value from the applied saved query.
  std::vector<std::string> ShortcutValues;
  std::vector<std::uint32_t> ResultPatientHeader;
  std::vector<std::uint32_t> ResultPatientDetails;
  std::vector<std::uint32_t> ResultStudyHeader;
  std::vector<std::uint32_t> ResultStudyDetails;
  std::vector<std::uint32_t> ResultSeriesHeader;
  std::vector<std::uint32_t> ResultSeriesDetails;

 private:
  std::string Setting(const std::string& key) const;
  std::string Param(const std::string& name) const;
  /// Sets the parameter's first entry, or adds one.
  void SetParam(const std::string& name, const std::string& value);
  void AddParam(const std::string& name, const std::string& value);
  bool IsWebGLViewer() const;
  /// The query dataset's run through the archive, logged with its time when
  /// `logTime`.
  std::unique_ptr<TDatasetList> RunQuery(TDicomDataset& keys, int level, bool ordered, int rowLimit,
                                         bool logTime);
  /// The link block of an entry (interactive mode).
  void AppendLinks(std::string& html, int level, const std::string& id, const std::string& back);

  /// The series a change would touch may be changed by the session: with
  /// "pacs_fullread" always, else only when the selection query for
  /// `keyTag` = `value` (which applies the access rules) finds series and
  /// lists every UID of `touched`.
  bool MayChangeSeries(std::uint32_t keyTag, const std::string& value,
                       const std::vector<std::string>& touched);
  /// One access-log row of the query page ("pacs", "main").
  void RecordPacsAccess(const std::string& serverPatientId, const std::string& seriesUid, int accessType);
  /// The series of one key, run through the access rules.
  std::unique_ptr<TDatasetList> SelectSeriesByKey(std::uint32_t keyTag, const std::string& value);
  /// The study and series families of the edit commands.
  void ShowEdit(bool study);
  void AskEdit(bool study);
  void RealEdit(bool study);
  /// The job family shared by the send, burn and download commands.
  std::string JobName(const TPacsJobKind& kind) const;
  std::shared_ptr<TBasicSendDicomThread> FindJob(const TPacsJobKind& kind) const;
  std::shared_ptr<TBasicSendDicomThread> FindOrCreateJob(const TPacsJobKind& kind);
  bool IsInJob(const TPacsJobKind& kind, int level, const std::string& value) const;
  void AddToJob(const TPacsJobKind& kind);
  void ShowJob(const TPacsJobKind& kind);
  void StartJob(const TPacsJobKind& kind);
  void CancelJob(const TPacsJobKind& kind);
  void RenderCollectingView(const TPacsJobKind& kind, TBasicSendDicomThread& job);
  void RenderProgressView(const TPacsJobKind& kind, TBasicSendDicomThread& job);
  /// The result redirect with the translated message.
  void RedirectWithMessage(const std::string& message);
};

/// Registers the PACS page class ("TPacsHtmlObject", the root's "pacs").
void RegisterPacsPages();
