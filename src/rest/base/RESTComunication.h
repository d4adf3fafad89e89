#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

class TBaseDataset;
class TBaseDataList;
class TDicomDataset;
class TDatasetList;

/// The failure codes of REST answers. The number of a value is the "code"
/// a failure answer carries, so the order never changes.
enum TFailureCode {
  fcNoError,
  fcNotImplemented,
  fcUnauthorized,
  fcLoginMismatch,
  fcFailedDelete,
  fcIDNotSet,
  fcParameterError,
  fcNoDataset,
  fcException,
  fcFailedUpdate,
  fcMissingValues,
  fcUnsupportedContentType,
  fcFailedInsert,
  fcDuplicatedID,
  fcNotFoundPacs,
  fcPacsInsufficientStorage,
  fcDicomProcessError,
  fcDicomDuplicatedSOPInst,
  fcDicomNoInstance,
  fcInavlidValue,
  fcTableNotFound,
  fcDBAddError,
  fcDBQueryError,
  fcImageFrameOutOfRange,
};

/// Number of failure codes.
inline constexpr std::size_t kFailureCodeCount = 24;

/// The message texts of the failure codes, by number, exactly as clients
/// receive them (spelling included: clients compare them).
extern const std::array<std::string_view, kFailureCodeCount> kFailureTexts;

/// The message text of a code; the empty text for a number outside the
/// table.
std::string_view FailureText(TFailureCode code);

/// The message of a failure answer: the code's text, then, when the detail
/// is not empty, one blank and the detail.
std::string FailureMessage(TFailureCode code, std::string_view detail);

/// A request body that cannot be read into a row or dataset, or an answer
/// that cannot be built (two members of one name, a name that is no XML
/// element name, a row of the wrong kind). The message says why; pages turn
/// it into a failure answer.
VR_DECLARE_EXCEPTION(ERESTComunicationException, Exception);

/// Most levels of nesting a request body may have (objects and arrays in
/// JSON, elements in XML); deeper bodies are refused.
inline constexpr int kMaxRESTBodyDepth = 64;
/// Most sequence items one request body may add to a DICOM dataset.
inline constexpr int kMaxRESTSequenceItems = 10000;

/// The answer codec of the REST interface: writes every answer body of one
/// wire format and reads request bodies into table rows and DICOM
/// datasets. This base answers the empty text everywhere and reads nothing;
/// each format overrides what it speaks.
///
/// Codecs hold no state: one object may serve any number of answers, and
/// each thread uses its own object (or shares one, as nothing changes).
/// Answer operations return the complete body. Texts are UTF-8; a value
/// that is not valid UTF-8 or holds characters the format cannot carry is
/// written so that the answer stays well-formed. Password digests and salts
/// (the columns "passwd" and "salt") never leave the server: answers carry
/// them empty, and bodies never set them.
class TRESTComunication {
 public:
  TRESTComunication() = default;
  virtual ~TRESTComunication() = default;
  TRESTComunication(const TRESTComunication&) = delete;
  TRESTComunication& operator=(const TRESTComunication&) = delete;

  /// The failure answer with the message of FailureMessage and the code's
  /// number.
  virtual std::string Error(TFailureCode code, std::string_view detail) const;
  /// The success answer carrying the ID of a row that was written.
  virtual std::string OkWithID(std::string_view id) const;
  /// The success answer carrying one name and value.
  virtual std::string NamedValue(std::string_view name, std::string_view value) const;
  /// One row under its ID: its data columns, or, when it has a column
  /// "dicomdataset", the DICOM dataset stored there instead.
  virtual std::string DatasetWithID(std::string_view id, const TBaseDataset& row) const;
  /// Every column of every row, the first column under the name "id":
  /// BeginDatasetList, AppendDatasetListRow per row, EndDatasetList, so a
  /// format says how it writes a list only there.
  std::string DatasetList(const TBaseDataList& rows) const;
  /// DICOM datasets in the DICOM JSON model.
  virtual std::string DicomJSONArray(const TDatasetList& datasets) const;
  /// A series row with its ID and its instance rows nested inside. Every
  /// instance row must be a row of a replicated table (TRepDataset), else
  /// raises ERESTComunicationException.
  virtual std::string SeriesWithInstances(std::string_view id, const TBaseDataset& series,
                                          const TBaseDataList& instances) const;
  /// Type name and declared length of every data column (the items after
  /// "id", "hash" and "lastupdate").
  virtual std::string TableStructure(const TBaseDataset& row) const;
  /// The "name=value" lines in their order (a line without "=" has the
  /// empty name).
  virtual std::string NameValueList(const std::vector<std::string>& pairs) const;
  /// Sets the row's items from the body and, when `dicom` is given, adds
  /// the body's DICOM attributes to it. Raises ERESTComunicationException
  /// (or the row item's EConvertError) for a body that cannot be read; the
  /// row and dataset may then be partly set.
  virtual void ParseDataset(std::string_view body, TBaseDataset& row, TDicomDataset* dicom) const;

  // A "datasets" answer written row by row into one buffer, for searches
  // that hand over each row as it is read: BeginDatasetList, then
  // AppendDatasetListRow per row (`first` for the first one), then
  // EndDatasetList gives what DatasetList gives for the same rows. The
  // base writes nothing, so its list answer is the empty text.
  virtual void BeginDatasetList(std::string& out) const;
  virtual void AppendDatasetListRow(std::string& out, const TBaseDataset& row, bool first) const;
  virtual void EndDatasetList(std::string& out) const;
};
