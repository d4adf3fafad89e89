// The REST "pacs" module's own commands: storing and fetching objects,
// series with instances and the built-in test series.
#include <cctype>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "imaging/TestDataGenerator.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "rest/PACSDataset.h"
#include "rest/RESTModulePages.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/framework/Http.h"
#include "web/jobs/ViewerAnnotations.h"

namespace {

constexpr std::string_view kLogTag = "[REST] ";
constexpr int kMaxRows = TCommonDBRESTHtmlObject::kMaxSearchRows;

// A column that is missing and one that is null both read as empty text, so callers need no check
// of their own.
std::string ItemText(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// A column the row does not have is passed over silently, so callers may name columns without
// looking first.
void SetItem(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

// Takes UTC, as used here for "lastupdate"; the date and time of the test series take local time
// instead.
void SetNow(TBaseDataset& row, std::string_view name) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsDateTime(platform::NowUtcDayCount());
}

using platform::LowerAscii;

// An unknown SOP class is given the name for mtOther, so there is a name in either case.
std::string MediaTypeName(const std::string& sopClassUID) {
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(sopClassUID);
  return std::string(MediaTypeNames[sopClass != nullptr ? sopClass->MediaType : mtOther]);
}

}  // namespace

TPACSDataset::TPACSDataset(const std::string& sopInstanceUID) {
  if (TDataElement* element = AddNewElement(0x00080018)) element->AddString(sopInstanceUID);
}

// For a path that begins with "rs", adds the kPacsRESTServices pages as children before the normal
// dispatch, which can then find them. Other paths go straight to the dispatch and do not pay for
// creating the pages.
int TPacsRESTHtmlObject::HandleRequest(THttpThrd* thread) {
  std::string_view rest = Path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The slash was dropped from a local view, so Path itself is unchanged for the dispatch. A path
  // shorter than two characters simply does not match.
  if (rest.substr(0, 2) == "rs") {
    if (Answer().Header) Answer().Header->SetCacheControl("no-store");
    for (auto& page : PageClassRegistry().CreateModules(kPacsRESTServices, *this)) AddChild(std::move(page));
    for (auto& child : Children) {
      if (auto* page = dynamic_cast<TCommonDBRESTHtmlObject*>(child.get()))
        page->SetPageContentType("application/json");
    }
  }
  return THtmlObject::HandleRequest(thread);
}

const TPageCommands* TPacsRESTHtmlObject::CommandTable() const {
  using P = TPacsRESTHtmlObject;
  // The fixed names stand before the row for any segment, which would otherwise take "annotations"
  // or "testseries" for an instance UID.
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost | kPut | kDelete, "db", "", RunMember<&P::DispatchTableRequest>, ""},
      {kGet, "serieswithinstances", "", RunMember<&P::SeriesWithInstancesOfPath>, ""},
      {kGet, "annotations", "", RunMember<&P::AnnotationsOfPath>, ""},
      {kGet, "testserieswithinstances", "", RunMember<&P::TestSeriesWithInstancesOfPath>, ""},
      {kGet, "testseries", "", RunMember<&P::GetTestSeries>, ""},
      {kGet, kAnySegment, "", RunMember<&P::InstanceOfSegment>, ""},
      {kPost | kPut, "", "", RunMember<&P::StoreObject>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// This wrapper and the next two decode the rest of the path, so that the methods behind them work
// on a plain UID.
void TPacsRESTHtmlObject::SeriesWithInstancesOfPath() { GetSeriesWithInstances(DecodeRestId(Path)); }

void TPacsRESTHtmlObject::AnnotationsOfPath() { GetAnnotations(DecodeRestId(Path)); }

void TPacsRESTHtmlObject::TestSeriesWithInstancesOfPath() { GetTestSeriesWithInstances(DecodeRestId(Path)); }

// Returns 1 once GetInstance has run, whether it found the object or answered with an error.
int TPacsRESTHtmlObject::InstanceOfSegment(const std::string& command) {
  // No UID begins with letters: "DB" is a misspelt table route, not an
  // object.
  if (LowerAscii(command.substr(0, 2)) == "db") return AnswerUnknownCommand(command);
  GetInstance(DecodeRestId(command));
  return 1;
}

// Checks the right, the content type and the needed services before touching the body, then looks
// for a duplicate, and at last lets TSaveDicomData store the file. Each outcome of the store is
// mapped to one HTTP status at the end.
void TPacsRESTHtmlObject::StoreObject() {
  BeginAnswer(htNotFound);
  if (!SessionHasRight(WriteRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  // The whole value has to match apart from letter case; a content type followed by parameters is
  // refused.
  if (Request().Header == nullptr || LowerAscii(Request().Header->ContentType) != "application/dicom") {
    AnswerError(fcUnsupportedContentType, htNotImplemented, "");
    return;
  }
  if (Request().Body == nullptr || Request().DB == nullptr || Request().StorageControler == nullptr) {
    AnswerError(fcDicomProcessError, htInternalServerError, "");
    return;
  }
  // A stored instance posted again is refused, also with the same content
  // (which the storing path would quietly take as already stored).
  {
    TFileDicomDataset head;
    Request().Body->SetPosition(0);
    // Reads no more than the meta header to get the UID. A body without one is not refused here
    // but left to the saver to judge.
    if (head.ReadMetaHeader(*Request().Body) && !head.SOPInstanceUID().empty() &&
        Request().DB->SelectFirstByField("dicominstan", "dcm080018", head.SOPInstanceUID())) {
      AnswerError(fcDicomDuplicatedSOPInst, htPreconditionFailed, "");
      return;
    }
  }
  TSaveDicomData saver(
      *Request().DB, *Request().StorageControler,
      {.compress = Settings().GetDicomCompress(), .insertDates = Settings().GetDicomInsertDates()});
  // The look at the meta header has moved the position, so the body is rewound for the full read.
  Request().Body->SetPosition(0);
  const TStoreResult result = saver.SaveDicomFileData(*Request().Body, Session->AETitle);
  switch (result.outcome) {
    case TStoreOutcome::kStored:
    // Still possible after the check above, for instance when the meta header names no UID. The
    // client gets the same answer as for a new object.
    case TStoreOutcome::kAlreadyStored:
      AnswerOkWithID(saver.SOPInstanceUID(), htCreated);
      LogAccess(saver.SeriesInstanceUID(), saver.ServerPatientID(), "restpacs", "insert", atCreate);
      break;
    case TStoreOutcome::kFailed:
      AnswerError(fcPacsInsufficientStorage, htInsufficientStorage, "");
      break;
    case TStoreOutcome::kDuplicate:
      AnswerError(fcDicomDuplicatedSOPInst, htPreconditionFailed, "");
      break;
    // These four causes share one answer, so the client cannot tell them apart.
    case TStoreOutcome::kUnreadable:
    case TStoreOutcome::kInvalid:
    case TStoreOutcome::kMismatch:
    case TStoreOutcome::kConflict:
      AnswerError(fcDicomProcessError, htInternalServerError, "");
      break;
  }
}

// Finds the file by UID, opens it from storage, passes it through TPatientHandOut and answers it
// as a stream. Compressed objects go out in their stored syntax, others are rewritten as Explicit
// VR Little Endian.
void TPacsRESTHtmlObject::GetInstance(const std::string& uid) {
  Answer().ContentType = "application/dicom";
  Answer().Kind = 1;
  Answer().Status = htNotFound;
  if (!SessionHasRight(ReadRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  try {
    TPACSDataset keys(uid);
    TDicomDBQuery query;
    // The row is later given to TPatientHandOut, so it is asked for with the patient's identity.
    query.SetWithPatientIdentity(true);
    // The session's access rules are part of the query, so an object they exclude yields no row
    // and is answered as not found.
    std::unique_ptr<TBaseDataList> rows =
        query.FindDB(*Request().DB, keys, TDicomDBQuery::kFileList, qrlObjectInstance,
                     Session->PacsAccessRules, true, kMaxRows);
    if (!rows || rows->GetCount() == 0 || Request().StorageControler == nullptr) {
      AnswerError(fcNotFoundPacs, htNotFound, "");
      return;
    }
    const TBaseDataset& row = rows->GetItem(0);
    std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(ItemText(row, "url"));
    if (!file) {
      AnswerError(fcNotFoundPacs, htNotFound, "");
      return;
    }
    TPatientHandOut handOut(*Request().DB);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(*file);
    const int status = dataset.Status();
    // Warnings are accepted, any other state is refused. The test stands before the choice below,
    // so it holds for compressed files too, although those are sent without being rewritten.
    if (status != TDicomDataset::kOk && status != TDicomDataset::kElementWarning) {
      AnswerError(fcDicomProcessError, htInternalServerError, "");
      return;
    }
    // Kept local until it is complete: an exception on the way leaves no half-written stream in
    // the answer.
    std::shared_ptr<TStream> answer;
    auto* pixels = dynamic_cast<TImageDataElement*>(dataset.FindElement(0x7FE00010));
    // Either sign is enough. The transfer syntax also catches a file whose pixel data element is
    // absent or of another class.
    if ((pixels != nullptr && pixels->Encapsulated()) ||
        TransferSyntaxes().IsCompressedUID(dataset.TransferSyntaxUID())) {
      // No codec decodes compressed pixel data: the stored file goes out as
      // it is, in its own transfer syntax, rather than with compressed bytes
      // labelled as native ones.
      answer = std::shared_ptr<TStream>(handOut.Stream(row, std::move(file)));
    } else {
      (void)handOut.Dataset(row, dataset);
      auto stream = std::make_shared<THugeStream>();
      // The syntax has to be set before saving, as it decides how the elements are written.
      dataset.SetTransferSyntax(TExplicitVRLittleEndian);
      dataset.SaveFileToStream(*stream);
      // Writing leaves the position at the end; without the rewind the answer would be read from
      // there.
      stream->SetPosition(0);
      answer = std::move(stream);
    }
    Answer().ContentType = "application/dicom";
    Answer().Kind = 1;
    Answer().Text.clear();
    Answer().SetStream(std::move(answer));
    Answer().Status = htOK;
    LogAccess(ItemText(row, "dcm20000E"), ItemText(row, "id"), "restpacs", "get", atRead);
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) + "Unable to answer object. Message: " + e.what());
    AnswerError(fcDicomProcessError, htInternalServerError, "");
  }
}

// Tells whether the session may see at least one instance under the given UID. The general read
// right settles it without a query; a session without rules is refused; otherwise the rules are
// run as a query. An empty UID adds no key, so callers pass the one they have, and at least one
// must be given or any admitted instance would count.
bool TPacsRESTHtmlObject::MayReadThroughRules(const std::string& seriesUID, const std::string& instanceUID) {
  if (SessionHasRight(ReadRight)) return true;
  if (Session == nullptr || Session->PacsAccessRules.empty()) return false;
  TDicomDataset keys;
  if (!seriesUID.empty()) {
    if (TDataElement* element = keys.AddNewElement(0x0020000E)) element->AddString(seriesUID);
  }
  if (!instanceUID.empty()) {
    if (TDataElement* element = keys.AddNewElement(0x00080018)) element->AddString(instanceUID);
  }
  TDicomDBQuery query;
  // One row is enough, since just its existence matters.
  std::unique_ptr<TBaseDataList> rows = query.FindDB(*Request().DB, keys, TDicomDBQuery::kFileList,
                                                     qrlObjectInstance, Session->PacsAccessRules, false, 1);
  return rows && rows->GetCount() > 0;
}

void TPacsRESTHtmlObject::GetSeriesWithInstances(const std::string& uid) {
  BeginAnswer(htNotFound);
  // A first gate, which holders of access rules pass as well; MayReadThroughRules then decides
  // about this series.
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  try {
    std::unique_ptr<TRepDataset> series = GetRowByID("dicomseries", "dcm20000E", uid);
    // A rule holder sees only the series its rules admit; any other is as
    // missing as one that is not there.
    if (!series || !MayReadThroughRules(uid, "")) {
      AnswerError(fcNoDataset, htNotFound, "");
      return;
    }
    // Sorted by the column for (0020,0013), Instance Number, so the client gets the instances in
    // series order, up to kMaxRows of them.
    std::unique_ptr<TBaseDataList> instances =
        Request().DB->SelectByField("dicominstan", "dcm20000E", uid, kMaxRows, "dcm200013");
    // The media type is derived from the SOP class of the first instance and added to the row as
    // an extra item. A series without instances goes out without it.
    if (instances && instances->GetCount() > 0) {
      series->AddItem("MEDIATYPE", ftString, 32)
          .SetAsString(MediaTypeName(ItemText(instances->GetItem(0), "dcm080016")));
    }
    // The codec needs a list to refer to, so this one stands in when the query gave none.
    TBaseDataList empty;
    Answer().Text = Codec->SeriesWithInstances(uid, *series, instances ? *instances : empty);
    Answer().Status = htOK;
    LogAccess(uid, "", "restpacs", "serieswithinstances", atRead);
  } catch (const std::exception& e) {
    AnswerError(fcDBQueryError, htInternalServerError, e.what());
  }
}

// Opens the stored file of one instance and answers what BuildViewerAnnotations makes of it, as a
// list of names and values.
void TPacsRESTHtmlObject::GetAnnotations(const std::string& uid) {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  try {
    // Goes into the access log and nowhere else; it does not take part in finding the instance.
    const std::string patientId =
        Request().Params != nullptr ? Request().Params->Value("patid") : std::string();
    // A rule holder sees only the instances its rules admit; any other is as
    // missing as one that is not there.
    if (!MayReadThroughRules("", uid)) return;
    // The file's address is the series' path followed by the instance's file name. The UID is
    // bound as a parameter, not pasted into the statement.
    std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
        "select se.urlpath||i.filename as url from DICOMINSTAN i left join DICOMSERIES se on "
        "(se.DCM20000E = i.DCM20000E) where i.DCM080018 = :1",
        {uid}, kMaxRows);
    if (!rows || rows->GetCount() == 0) return;
    std::unique_ptr<TStream> file =
        Request().StorageControler != nullptr
            ? Request().StorageControler->OpenFile(ItemText(rows->GetItem(0), "url"))
            : nullptr;
    if (!file) {
      AnswerError(fcNotFoundPacs, htNotFound, "");
      return;
    }
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(*file);
    // More lenient than GetInstance: a file with an element error is still used as long as some
    // elements were read, and refused when there are none.
    if (dataset.Status() == TDicomDataset::kElementError && dataset.GetCount() == 0) {
      AnswerError(fcDicomProcessError, htInternalServerError, "");
      return;
    }
    std::vector<std::string> lines;
    BuildViewerAnnotations(dataset, *Session, lines);
    Answer().Text = Codec->NameValueList(lines);
    Answer().Status = htOK;
    // A file without a Series Instance UID is logged with an empty one instead of failing the
    // request.
    std::string series;
    if (TDataElement* element = dataset.FindElement(0x0020000E);
        element != nullptr && element->GetValueCount() > 0)
      series = element->GetString(0);
    LogAccess(series, patientId, "rest", "anno", atRead);
  } catch (const std::exception& e) {
    AnswerError(fcDicomProcessError, htInternalServerError, e.what());
  }
}

// Builds rows in the layout of "dicomseries" from the built-in test list; nothing is inserted into
// the database. There is one row for each item, without grouping items of the same series.
void TPacsRESTHtmlObject::GetTestSeries() {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  const TTestDataList& list = TestDataList();
  TBaseDataList rows;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    const TTestDataItem& item = list.GetItem(i);
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("dicomseries");
    // Without a row layout the loop stops, and the rows built so far are answered.
    if (!row) break;
    SetItem(*row, "id", item.SeriesInstanceUID);
    SetNow(*row, "lastupdate");
    SetItem(*row, "DCM20000D", item.StudyInstanceUID);
    SetItem(*row, "DCM20000E", item.SeriesInstanceUID);
    rows.Add(std::move(row));
  }
  Answer().Text = Codec->DatasetList(rows);
  Answer().Status = htOK;
  LogAccess("", "", "rest", "find", atRead);
}

// Gathers the test items whose series UID matches into one series row and a list of instance rows.
// The first match fills the series, and each match adds an instance.
void TPacsRESTHtmlObject::GetTestSeriesWithInstances(const std::string& uid) {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  const TTestDataList& list = TestDataList();
  std::unique_ptr<TRepDataset> series = Request().DB->NewDataset("dicomseries");
  TBaseDataList instances;
  // Testing `series` in the condition keeps the body from using a null row; the check after the
  // loop then answers not found.
  for (std::size_t i = 0; series && i < list.Count(); ++i) {
    const TTestDataItem& item = list.GetItem(i);
    if (item.SeriesInstanceUID != uid) continue;
    // No instance has been added yet, so this is the first match and the series fields are still
    // unset.
    if (instances.GetCount() == 0) {
      SetItem(*series, "id", item.SeriesInstanceUID);
      SetNow(*series, "lastupdate");
      SetItem(*series, "preview",
              "pacs/wado?objectUID=" + item.SOPInstanceUID + "&contentType=image/jpeg&raw=100&columns=100");
      SetItem(*series, "DCM20000D", item.StudyInstanceUID);
      SetItem(*series, "DCM20000E", item.SeriesInstanceUID);
      SetItem(*series, "DCM08103E", item.SeriesDescription);
      if (TRepDataItem* date = series->FindItem("DCM080021")) {
        const double now = platform::NowLocalDayCount();
        // A day count holds the date in its whole part and the time of day in its fraction. From
        // 45000.75 the cast keeps 45000 as the date, and the subtraction below leaves 0.75, which
        // is 18:00.
        date->SetAsDateTime(static_cast<double>(static_cast<long long>(now)));
      }
      if (TRepDataItem* time = series->FindItem("DCM080031")) {
        const double now = platform::NowLocalDayCount();
        time->SetAsDateTime(now - static_cast<double>(static_cast<long long>(now)));
      }
      SetItem(*series, "DCM080060", "CT");
      // Added under the same name and size as in GetSeriesWithInstances, so test and stored series
      // have the same shape for the codec.
      series->AddItem("MEDIATYPE", ftString, 32).SetAsString(std::string(MediaTypeNames[mtImage]));
    }
    std::unique_ptr<TRepDataset> instance = Request().DB->NewDataset("dicominstan");
    // Ends the loop but keeps the instances already built; if there are none, the check below
    // answers not found.
    if (!instance) break;
    SetItem(*instance, "id", item.SOPInstanceUID);
    SetNow(*instance, "lastupdate");
    SetItem(*instance, "DCM20000E", item.SeriesInstanceUID);
    SetItem(*instance, "DCM080018", item.SOPInstanceUID);
    instances.Add(std::move(instance));
  }
  // Covers a missing row layout as well as a UID that matches no test item.
  if (!series || instances.GetCount() == 0) {
    AnswerError(fcNoDataset, htNotFound, "");
    return;
  }
  Answer().Text = Codec->SeriesWithInstances(uid, *series, instances);
  Answer().Status = htOK;
  LogAccess(uid, "", "restpacs", "serieswithinstances", atRead);
}
