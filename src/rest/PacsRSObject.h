#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DicomQRDataset.h"
#include "rest/base/CommonDBRESTHtmlObject.h"

class TBaseDataList;
class THugeStream;
class TDicomDataset;
class TRequestParams;

/// The resource a DICOMweb service path names.
enum TDicomWSResources {
  dwsrInstance,
  dwsrMetadata,
  dwsrRendered,
  dwsrThumbnail,
  dwsrBulkdata,
  dwsrPixeldata,
  dwsrFrame,
};

/// A parsed DICOMweb service path ("studies/{uid}/series/{uid}/metadata").
struct TDicomWSPath {
  TDicomWSResources Resource = dwsrInstance;
  bool Search = false;
  std::string Level;  ///< "studies", "series" or "instances" of a search
  std::string StudyUID;
  std::string SeriesUID;
  std::string InstanceUID;
  int Frame = 0;  ///< the first of Frames; 0 when none
  /// The frames asked for ("frames/1,3"), in the order asked.
  std::vector<int> Frames;
  /// A frame number that is no positive decimal number of at most
  /// kMaxDicomWSFrame, a list longer than kMaxDicomWSFrames, or an empty
  /// segment where a UID belongs.
  bool Malformed = false;
};

/// Highest frame number a path may name.
inline constexpr int kMaxDicomWSFrame = 1000000;
/// Most frames one path may list.
inline constexpr std::size_t kMaxDicomWSFrames = 4096;
/// Most "includefield" items a search takes.
inline constexpr int kMaxIncludeFields = 256;

/// Parses a service path (the command and the rest joined by "/").
TDicomWSPath ParseDicomWSPath(std::string_view path);

/// A search parameter whose value its attribute cannot take; the message
/// names the parameter.
VR_DECLARE_EXCEPTION(EDicomWSKeyException, Exception);

/// The key dataset of a search at `level` ("studies", "series",
/// "instances"), with the path's UIDs and the request's matching keys and
/// "includefield" return keys, each named by its tag (eight hexadecimal
/// digits) or its keyword in any letter case; nullptr for another level
/// word. Date, time and date-time keys are read as C-FIND reads them (a
/// value, a list, a range, a range open on either side). A parameter that
/// names no attribute, or one that `canMatch` (when given) says the level
/// cannot match, is left out and its name appended to `ignored`. Raises
/// EDicomWSKeyException for a key value the attribute cannot take.
std::unique_ptr<TDicomDataset> BuildDicomWSSearchKeys(const TDicomWSPath& path, const TRequestParams* params,
                                                      TQRLevel& level,
                                                      const std::function<bool(std::uint32_t)>& canMatch = {},
                                                      std::vector<std::string>* ignored = nullptr);

/// "limit" or "offset": -1 when absent, 0 when no whole number, at most
/// `cap`. A limit is capped at 10000 rows; an offset only where a query
/// could not skip that many (kMaxDicomWSOffset), far beyond any archive,
/// so that every page of a large archive can be reached.
int DicomWSCountParam(const TRequestParams* params, std::string_view name, int cap);

/// Highest offset a search skips to.
inline constexpr int kMaxDicomWSOffset = std::numeric_limits<std::int32_t>::max();

/// The DICOMweb services below "pacs/rs": QIDO-RS searches of studies,
/// series and instances, instance metadata with bulk-data addresses, single
/// attribute values, single frames and encapsulated PDF documents. Only
/// GET. Lives for one request.
class TRESTJsonPacsRSObject : public TCommonDBRESTHtmlObject {
 public:
  TRESTJsonPacsRSObject();
  ~TRESTJsonPacsRSObject() override;

  /// GET "studies", "series" and "instances", the rest of the path below.
  const TPageCommands* CommandTable() const override;
  /// Logs the failure and answers 500 with an empty body.
  int AnswerCommandException(const std::exception& e) override;

 private:
  void Serve(const std::string& command);
  void Search(const TDicomWSPath& path);
  void Metadata(const TDicomWSPath& path);
  void BulkData(const TDicomWSPath& path, const std::string& servicePath);
  void Frame(const TDicomWSPath& path);
  void Rendered(const TDicomWSPath& path);
  /// The stored instances a retrieval path names, through the session's
  /// rules; at most 10000.
  std::unique_ptr<TBaseDataList> FindInstanceRows(const TDicomWSPath& path);
  /// The order of the answers of a search at `level`: the user's choice,
  /// then the row keys of the level's tables.
  std::string OrderBy(TQRLevel level) const;
  bool FullRead() const;
  /// The base of Content-Location: the listener's scheme and the Host
  /// header.
  std::string BaseAddress() const;
  void Fail(TFailureCode code, THttpStatus status);
  /// Logs "<request> failed" with the exception's message and answers a
  /// query error.
  void FailQuery(std::string_view request, const std::exception& e);
  /// Answers the whole stream with that content type and status OK, and
  /// logs the read of the object.
  void AnswerObject(const std::shared_ptr<THugeStream>& stream, std::string contentType);

  std::unique_ptr<TRESTComunication> codec_;
};
