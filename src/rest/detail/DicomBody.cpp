/*
 * Takes DICOM datasets out of request bodies and sends stored ones back as answers. Reading is a
 * chain of checks in which the first failure writes its error into the page and ends the call, so
 * after nullptr the caller has nothing more to answer. Sending touches the page only once there
 * are bytes to send, so after false the caller must still answer.
 */
#include "rest/detail/DicomBody.h"

#include <string>

#include "db/RepDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/HugeStream.h"
#include "platform/Text.h"
#include "rest/base/CommonDBRESTHtmlObject.h"
#include "session/SessionInfo.h"
#include "web/framework/Http.h"

namespace rest::detail {

namespace {

// A dataset read without any fault. A body without meta information reads
// as well when its transfer syntax could be told from its first element;
// the reader then flags the missing meta information and nothing else.
bool ReadCleanly(const TFileDicomDataset& dataset) {
  // A body that yields no element is refused whatever the status says.
  if (dataset.GetCount() == 0) return false;
  if (dataset.Status() == TDicomDataset::kOk) return true;
  return dataset.Status() == TFileDicomDataset::kMetaIncomplete && dataset.TransferSyntax() != TUnkownTS;
}

}  // namespace

std::unique_ptr<TFileDicomDataset> ReadDicomBody(TCommonDBRESTHtmlObject& page) {
  // The right comes first, before the body is looked at. A page that names no write right refuses
  // everyone.
  if (page.Session == nullptr || page.WriteRight.empty() || !page.Session->HasRight(page.WriteRight)) {
    page.AnswerError(fcUnauthorized, htUnauthorized, "");
    return nullptr;
  }
  if (page.Request().Header == nullptr ||
      platform::LowerAscii(page.Request().Header->ContentType) != "application/dicom") {
    page.AnswerError(fcUnsupportedContentType, htNotImplemented, "");
    return nullptr;
  }
  if (page.Request().Body == nullptr || page.Request().Body->GetSize() == 0) {
    page.AnswerError(fcMissingValues, htPreconditionFailed, "");
    return nullptr;
  }
  auto dataset = std::make_unique<TFileDicomDataset>();
  // Reading must start at the first byte, wherever the stream was left before.
  page.Request().Body->SetPosition(0);
  dataset->LoadFileFromStream(*page.Request().Body);
  if (!ReadCleanly(*dataset)) {
    page.AnswerError(fcDicomProcessError, htInternalServerError, "");
    return nullptr;
  }
  return dataset;
}

bool AnswerStoredDataset(TCommonDBRESTHtmlObject& page, const TBaseDataset& row, std::string_view column) {
  TRepDataItem* item = row.FindItem(column);
  if (item == nullptr || !item->IsSet()) return false;
  TStream& blob = item->GetAsBlob();
  if (blob.GetSize() == 0) return false;
  auto answer = std::make_shared<THugeStream>(THugeStream::kDefaultMemoryLimit);
  // The answer gets its own copy of the bytes, so it does not depend on the row. Copying leaves
  // the position at the end, hence the rewind before the stream is handed over.
  answer->CopyFrom(blob, TStream::kWholeStream);
  answer->SetPosition(0);
  page.Answer().ContentType = "application/dicom";
  page.Answer().Text.clear();
  page.Answer().SetStream(std::move(answer));
  page.Answer().Status = htOK;
  return true;
}

}  // namespace rest::detail
