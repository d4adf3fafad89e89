#include "dicom/network/DatasetDump.h"

#include <cstdio>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"

namespace {

constexpr const char* kLineEnd = "\r\n";

// The content of an element whose status is valid or warning.
void AppendContent(std::string& text, TDataElement& element) {
  if (dynamic_cast<TSequenceDataElement*>(&element) != nullptr) {
    // Only the name: the items follow on lines of their own, and a warning
    // of a sequence is the warning of one of its items.
    text += DataDictionary().GetName(element.GetTag());
    return;
  }
  if (dynamic_cast<TBinaryDataElement*>(&element) != nullptr ||
      dynamic_cast<TImageDataElement*>(&element) != nullptr) {
    // Bulk values are never written out; an undefined length (-1) shows as
    // the all-ones 32-bit number it stands for in a header.
    const auto length = static_cast<std::uint32_t>(element.GetValueLength(true, TExplicitVRLittleEndian));
    text += "Element length: ";
    text += std::to_string(length);
  } else {
    const int count = element.GetValueCount();
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += '\\';
      text += '"';
      text += element.GetString(i);
      text += '"';
    }
  }
  if (element.Status() == TDataElement::kWarning) {
    text += " -- Warning: ";
    text += element.Message();
  }
}

}  // namespace

std::string ElementToText(TDataElement& element) {
  char head[32];
  std::snprintf(head, sizeof head, "(%4.4X.%4.4X)/", static_cast<unsigned>(element.GetGroupNumber()),
                static_cast<unsigned>(element.GetElementNumber()));
  std::string text = head;
  const auto vr = static_cast<std::size_t>(element.GetValueRep());
  text += vr < ValueRepNames.size() ? ValueRepNames[vr] : ValueRepNames.back();
  text += "/[";
  text += std::to_string(element.GetValueCount());
  text += "]: ";
  const int status = element.Status();
  if (status == TDataElement::kValid || status == TDataElement::kWarning) {
    AppendContent(text, element);
  } else {
    text += element.Message();
  }
  return text;
}

std::string ElementsToText(TDicomDataset& dataset, const std::string& indent) {
  std::string text;
  const int count = dataset.GetCount();
  for (int i = 0; i < count; ++i) {
    TDataElement& element = dataset.GetElement(i);
    text += indent;
    text += ElementToText(element);
    text += kLineEnd;
    // A UN value of undefined length is held as a sequence too, but its
    // items are not listed: only the header VR decides.
    if (element.Header().ValueRep != VR_SQ) continue;
    const int items = element.GetValueCount();
    const std::string itemIndent = indent + "  ";
    for (int j = 0; j < items; ++j) {
      text += indent;
      text += "Dataset";
      text += kLineEnd;
      text += ElementsToText(element.GetItem(j), itemIndent);
    }
  }
  return text;
}

std::string DatasetToText(TDicomDataset& dataset, bool hasMetaHeader, bool withMeta) {
  std::string text;
  if (withMeta) {
    text += "Meta dataset";
    text += kLineEnd;
    if (!hasMetaHeader) {
      text += "  WARNING: Dataset has no meta header. Informations are taken fron the main dataset.";
      text += kLineEnd;
    }
    if (dataset.Status() != 0) {
      text += "  WARNING: Dataset has issues. Message: ";
      text += dataset.ErrorText();
      text += kLineEnd;
    }
    if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset)) {
      text += "  Transfer sytax: ";
      text += TransferSyntaxes().GetUID(file->TransferSyntax());
      text += kLineEnd;
      text += "  SOP Class: ";
      text += file->SOPClassUID();
      text += kLineEnd;
      text += "  Media Storage SOP Instance UID: ";
      text += file->SOPInstanceUID();
      text += kLineEnd;
    }
    text += kLineEnd;
  }
  text += "Main dataset";
  text += kLineEnd;
  text += ElementsToText(dataset, "  ");
  text += kLineEnd;
  return text;
}
