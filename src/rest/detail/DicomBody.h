#pragma once
// The DICOM bodies of the "ris" and "hangprot" modules: the checks every
// write makes before it reads the dataset, and the stored dataset answered
// as it is.

#include <memory>
#include <string_view>

class TBaseDataset;
class TCommonDBRESTHtmlObject;
class TFileDicomDataset;

namespace rest::detail {

/// The posted dataset of a write, a Part 10 file or a bare dataset: nullptr,
/// with the failure answered into `page`, without the page's write right
/// (401), for a media type other than "application/dicom" (501), for a
/// missing or empty body (412) and for a body that does not read cleanly as
/// DICOM (500). The body is read in place from the page's request stream.
std::unique_ptr<TFileDicomDataset> ReadDicomBody(TCommonDBRESTHtmlObject& page);

/// Answers the bytes of the row's stored dataset as they are, as a stream
/// of kind "application/dicom" with status 200; false, answering nothing,
/// when the row has no such column or it holds nothing.
bool AnswerStoredDataset(TCommonDBRESTHtmlObject& page, const TBaseDataset& row,
                         std::string_view column = "dicomdataset");

}  // namespace rest::detail
