#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DicomQRDataset.h"
#include "dicom/network/DimseStatus.h"

class TAccessLog;
class TDBInterface;
class TDicomDataset;
class TDicomThrd;
class TSessionInfo;
class TStorageControler;

/// Most matches of a C-FIND, and the files a C-MOVE or C-GET reads from
/// the database at once.
inline constexpr int kMaxQueryRetrieveRows = 16384;

/// What the DICOM service handlers use of their listening instance; the
/// objects are not owned and guard themselves.
struct TDicomServiceContext {
  TDBInterface& DB;
  TStorageControler* Storage;
  TAccessLog& AccessLog;
  /// Most matches of a C-FIND answer and the page size of a retrieve's
  /// file list.
  int RowLimit = kMaxQueryRetrieveRows;
  /// Called on the connection thread once the first pending response of an
  /// archive C-FIND has been written, before the next match is read; empty
  /// in service. A test holds the query there until the node's C-CANCEL-RQ
  /// has arrived, so where the query stops does not depend on timing.
  std::function<void(TDicomThrd&)> FirstFindResponseSent;
};
/// Files a C-MOVE reads ahead of sending.
inline constexpr int kMovePreloadCount = 3;

/// The level of a query: its first Query/Retrieve Level (0008,0052) value,
/// upper-cased, when it names one ("PATIENT", "STUDY", "SERIES", "IMAGE" or,
/// except for the two find SOP classes, the empty text). False without
/// such a value.
bool GetQRLevel(const TDicomDataset& query, const std::string& sopClassUID, TQRLevel& level);
/// The information model of a presentation context's SOP class.
bool GetQRInformationModel(const std::string& sopClassUID, TQRInformationModel& model);

/// With the node's "extuser.forcecharacterset" set, the dataset's Specific
/// Character Set (0008,0005) becomes that one value, so that the finders
/// read its keys and write their answers in that character set.
void ForceCharacterSet(TDicomDataset& dataset, const TSessionInfo* session);
/// With the node's "extuser.forcecharacterset" set, converts a UTF-8
/// dataset into that character set.
void ConvertToForcedCharacterSet(TDicomDataset& dataset, const TSessionInfo* session);
/// The tags the node wants sent empty in worklist answers: settings
/// "extuser.mwlemptysent.<eight hex digits>" set to "t", in settings order
/// (a rest that is not eight digits gives tag 0).
std::vector<std::uint32_t> GetMWLEmptySentTags(const TSessionInfo& session);

/// What a query/retrieve request asked for, for the status its failure
/// answers.
enum class TQueryRequestKind {
  Find,      ///< a C-FIND of any model
  Retrieve,  ///< a C-MOVE or C-GET of any model
};

/// The failure status of a query/retrieve request that ended with the
/// exception. A database failure is an outage, never "nothing found": a
/// find answers A700H (Refused: Out of Resources), a retrieve A701H (unable
/// to calculate the number of matches), having made no sub-operations. Any
/// other exception answers C000H (Unable to process).
[[nodiscard]] TDimseStatus QueryFailureStatus(const std::exception& error, TQueryRequestKind kind) noexcept;

/// The name of an association state in log lines ("Connected", ...).
std::string_view ConnectionStatusName(int status);

/// Logs "[DicomControl] An exception occurred while handling <request>.
/// Message: <text>"; `request` comes with its article ("an find request").
void LogHandlerException(std::string_view request, const std::exception& error);
/// Logs the exception a query/retrieve handler caught (LogHandlerException)
/// and returns its QueryFailureStatus.
[[nodiscard]] TDimseStatus QueryFailed(const std::exception& error, TQueryRequestKind kind,
                                       std::string_view request);
/// The end of a find handler that offered its matches to the node: records
/// the read in the access log as `access`. When not every match reached the
/// node (`sent` false) it logs "<handler> - Unable to send the matches" with
/// the association state and answers C000H (Unable to process); else
/// Success.
[[nodiscard]] TDimseStatus FinishFind(TAccessLog& accessLog, const TDicomThrd& sender,
                                      const TSessionInfo& session, bool sent, std::string_view handler,
                                      const std::string& access);

/// The handlers of the query/retrieve services; each checks the node's
/// rights, catches every exception (logging it) and answers its
/// QueryFailureStatus. A find whose matches could not be sent answers C000H
/// (Unable to process). They run on the association's connection thread.
TDimseStatus HandleFind(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level);
TDimseStatus HandleMove(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level);
TDimseStatus HandleGet(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                       TQRLevel level);
