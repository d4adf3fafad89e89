// The REST "hangprot" module's own commands: hanging protocols stored and
// read as DICOM datasets.
#include <string>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "rest/PACSDataset.h"
#include "rest/RESTModulePages.h"
#include "rest/detail/DicomBody.h"

namespace {

constexpr std::string_view kLogTag = "[REST] ";

}  // namespace

const TPageCommands* THangProtRESTHtmlObject::CommandTable() const {
  using P = THangProtRESTHtmlObject;
  // The "db" row stands before the one for any segment, which would fit it as well.
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost | kPut | kDelete, "db", "", RunMember<&P::DispatchTableRequest>, ""},
      {kGet, kAnySegment, "", RunMember<&P::ProtocolOfSegment>, ""},
      {kPost | kPut, "", "", RunMember<&P::CreateProtocol>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// Tells a table route from a UID by the first two letters. The result is 1 even when GetProtocol
// answers with an error, since the request has been dealt with either way.
int THangProtRESTHtmlObject::ProtocolOfSegment(const std::string& command) {
  // Every command that begins with "db" is a table route, a misspelt one
  // among them; no UID begins with letters.
  if (command.starts_with("db")) return DispatchTableRequest(command);
  GetProtocol(command);
  return 1;
}

// Settles the instance UID, fills the mapped columns, attaches the whole dataset as a blob and
// inserts the row. The UID has to be in the dataset before the other steps, so that columns, blob
// and answered id agree.
void THangProtRESTHtmlObject::CreateProtocol() {
  BeginAnswer(htNotFound);
  std::unique_ptr<TFileDicomDataset> protocol = rest::detail::ReadDicomBody(*this);
  // The request ends here with the answer as it stands: not found, unless ReadDicomBody has set
  // another.
  if (!protocol) return;
  try {
    std::string uid;
    TDataElement* element = protocol->FindElement(tags::SOPInstanceUID);
    if (element == nullptr || element->GetValueCount() == 0) {
      // A protocol file names its instance in the meta information at
      // least; a bare dataset without one gets a new UID.
      uid = !protocol->SOPInstanceUID().empty() ? protocol->SOPInstanceUID() : NewDicomUID();
      if (element == nullptr) element = protocol->AddNewElement(tags::SOPInstanceUID);
      // An element without values has no index 0 to set, so the UID is added instead.
      if (element->GetValueCount() == 0) {
        element->AddString(uid);
      } else {
        element->SetString(0, uid);
      }
    } else {
      // Trims the id for the answer; the dataset keeps its value as sent.
      uid = std::string(platform::Trim(element->GetString(0)));
    }
    THangProtDatasetDBMap map(*Request().DB);
    if (!map.FillFromDataset(*protocol)) {
      AnswerError(fcDBAddError, htInternalServerError, map.ErrorText());
      GlobalLog().Warning(std::string(kLogTag) +
                          "Hanging protocol Create: Failed to fill dataset. Message: " +
                          platform::LogSafeText(map.ErrorText(), platform::kLogTextLimit));
      return;
    }
    archive::detail::SetDatasetBlob(map.Row(), *protocol);
    if (!Request().DB->InsertDataset("HANGINPROTOC", map.Row())) {
      AnswerError(fcFailedUpdate, htInternalServerError, "");
      return;
    }
    AnswerOkWithID(uid, htCreated);
    LogAccess("", "", "resthp", "hangprotcreate", atCreate);
  } catch (const std::exception& e) {
    // The exception text goes to the log, while the client gets just the failure code.
    GlobalLog().Warning(std::string(kLogTag) + "Hanging protocol Create failed. Message: " + e.what());
    AnswerError(fcFailedUpdate, htInternalServerError, "");
  }
}

// Asks the finder for a single row by SOP Instance UID and lets AnswerStoredDataset write the
// answer from it. The content type is set up front for the successful case.
void THangProtRESTHtmlObject::GetProtocol(const std::string& uid) {
  Answer().ContentType = "application/dicom";
  Answer().Kind = 1;
  Answer().Text.clear();
  Answer().Status = htNotFound;
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  TPACSDataset keys(uid);
  TDicomDBHangProtFind finder(*Request().DB);
  finder.SetMaxCount(1);
  std::unique_ptr<TBaseDataList> rows = finder.FindDB(keys);
  // No list, an empty list and a row whose dataset cannot be answered all look the same to the
  // client. The count is tested first because GetItem(0) needs a row.
  if (!rows || rows->GetCount() == 0 || !rest::detail::AnswerStoredDataset(*this, rows->GetItem(0))) {
    AnswerError(fcNotFoundPacs, htNotFound, "");
    return;
  }
  LogAccess("", "", "resthp", "handprotget", atRead);
}
