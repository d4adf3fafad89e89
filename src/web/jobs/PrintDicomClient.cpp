/*
 * Prints one film on a DICOM printer as a print management client, and builds the datasets its
 * requests carry. ConnectToPrinter has to associate first; PrintFilm then sends its requests over
 * that association: printer state, film session, film box, image box, print action and session
 * deletion. The UIDs link the steps: the session's UID goes into the film box, and the film box
 * reply supplies the UID of the image box that receives the pixels. A film of three 8-bit samples
 * is converted to 12-bit grey on the way, while other films have their pixel elements cloned
 * unchanged.
 */
#include "web/jobs/PrintDicomClient.h"

#include <memory>
#include <utility>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "platform/Text.h"

namespace {

// Turns a null result from AddNewElement into an exception, so callers can chain AddString or
// AddInteger onto the reference without a check.
TDataElement& NewElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (!element) throw EDicomDatasetException("No element for tag " + std::to_string(tag));
  return *element;
}

// An absent element and one present without a value both give the fallback, so GetInteger(0) is
// reached only when a first value exists.
std::int64_t FirstInteger(TDicomDataset& dataset, std::uint32_t tag, std::int64_t fallback) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element || element->GetValueCount() == 0) return fallback;
  return element->GetInteger(0);
}

// Trimmed because DICOM pads text to an even length, and a padded UID would not match when sent
// back in a later request.
std::string FirstString(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element || element->GetValueCount() == 0) return {};
  return std::string(platform::Trim(element->GetString(0)));
}

// Pixel Data that takes a buffer filled in place.
class TGreyPixelData : public TImageDataElement {
 public:
  using TImageDataElement::TImageDataElement;
  void TakeFrame(TBytes&& bytes) { AppendFrame(std::move(bytes)); }
};

// True for a film of three 8-bit samples, which a grayscale image box does
// not take.
bool IsEightBitColour(TDicomDataset& film) {
  // The fallbacks of 1 sample and 0 bits make a film that lacks either element count as not
  // colour.
  return FirstInteger(film, 0x00280002, 1) == 3 && FirstInteger(film, 0x00280100, 0) == 8;
}

// The grey pixel module of a colour film: MONOCHROME2, 12 bits stored in
// 16, each pixel the luminance 0.299 R + 0.587 G + 0.114 B scaled from 0 ..
// 255 to 0 .. 4095.
void AddLuminanceModule(TDicomDataset& film, TDicomDataset& item) {
  const std::int64_t rows = FirstInteger(film, 0x00280010, 0), columns = FirstInteger(film, 0x00280011, 0);
  // A missing Planar Configuration counts as interleaved.
  const bool planar = FirstInteger(film, 0x00280006, 0) == 1;
  const std::size_t pixels = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  TDataElement* source = film.FindElement(0x7FE00010);
  TFrame frame = source && source->GetValueCount() > 0 ? source->GetFrame(0) : nullptr;
  // Both sample layouts read up to index pixels * 3 - 1, so this check keeps the loop below inside
  // the frame.
  if (!frame || frame->size() < pixels * 3) {
    throw EDicomDatasetException("The film's pixel data are smaller than its rows and columns.");
  }
  NewElement(item, 0x00280002).AddInteger(1);
  NewElement(item, 0x00280004).AddString("MONOCHROME2");
  NewElement(item, 0x00280010).AddInteger(rows);
  NewElement(item, 0x00280011).AddInteger(columns);
  // The pixel aspect ratio is optional and is carried over only when the film has one.
  if (TDataElement* ratio = film.FindElement(0x00280034)) item.AddElement(ratio->Clone());
  NewElement(item, 0x00280100).AddInteger(16);
  NewElement(item, 0x00280101).AddInteger(12);
  NewElement(item, 0x00280102).AddInteger(11);
  NewElement(item, 0x00280103).AddInteger(0);

  TBytes grey(pixels * 2);
  const std::uint8_t* in = frame->data();
  // Interleaved: R G B per pixel; planar: all R, then all G, then all B.
  const std::size_t step = planar ? 1 : 3, green = planar ? pixels : 1, blue = planar ? 2 * pixels : 2;
  std::uint8_t* out = grey.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::size_t at = i * step;
    // Weights in thousandths; 255,000 is full scale.
    const std::uint32_t y = 299u * in[at] + 587u * in[at + green] + 114u * in[at + blue];
    // Adding 127500, half the divisor, rounds to nearest. Pure red (255, 0, 0) gives y = 76245 and
    // the value 1224; white gives y = 255000 and 4095. The largest intermediate, 255000 * 4095 +
    // 127500, is about 1.04 billion and fits in 32 unsigned bits.
    const auto value = static_cast<std::uint16_t>((y * 4095u + 127500u) / 255000u);
    *out++ = static_cast<std::uint8_t>(value & 0xFF);
    *out++ = static_cast<std::uint8_t>(value >> 8);
  }
  auto pixelData = std::make_unique<TGreyPixelData>(0x7FE00010, VR_OW);
  // Must agree with the loop above, which writes the low byte of each pixel first.
  pixelData->SetTransferSyntax(TExplicitVRLittleEndian);
  pixelData->TakeFrame(std::move(grey));
  item.AddElement(std::move(pixelData));
}

}  // namespace

// Creates the session's elements without values. PrintFilm fills in the number of copies
// (2000,0010) and sends the others empty.
TBasicFilmSessionDateset::TBasicFilmSessionDateset() {
  for (std::uint32_t tag : {0x20000010u, 0x20000020u, 0x20000030u, 0x20000040u, 0x20000050u, 0x21000160u}) {
    NewElement(*this, tag);
  }
}

TBasicFilmBoxDateset::TBasicFilmBoxDateset(const std::string& filmSessionUID,
                                           const std::string& filmOrientation, int columns, int rows) {
  // The display format is one element with two values, columns before rows: a single image per
  // film gives STANDARD\1,1.
  TDataElement& format = NewElement(*this, 0x20100010);
  format.AddString("STANDARD");
  format.AddString(std::to_string(columns) + "," + std::to_string(rows));
  // Without a configured orientation the element is left out altogether rather than sent empty.
  if (!filmOrientation.empty()) NewElement(*this, 0x20100040).AddString(filmOrientation);
  NewElement(*this, 0x20100060).AddString("BILINEAR");
  // The film box names its parent session by class and instance UID, so the session must already
  // exist on the printer.
  auto item = std::make_unique<TDicomDataset>();
  NewElement(*item, 0x00081150).AddString(TPrintDicomClient::kFilmSessionSOPClass);
  NewElement(*item, 0x00081155).AddString(filmSessionUID);
  NewElement(*this, 0x20100500).AddItem(std::move(item));
}

TBasicGrayscaleImageBoxDataset::TBasicGrayscaleImageBoxDataset(const std::string& polarity,
                                                               TFileDicomDataset& film) {
  // Image position 1 is the only position in the 1 by 1 layout that PrintFilm requests.
  NewElement(*this, 0x20200010).AddInteger(1);
  NewElement(*this, 0x20200020).AddString(polarity);
  auto item = std::make_unique<TDicomDataset>();
  if (IsEightBitColour(film)) {
    AddLuminanceModule(film, *item);
  } else {
    for (std::uint32_t tag : {0x00280002u, 0x00280004u, 0x00280010u, 0x00280011u, 0x00280034u, 0x00280100u,
                              0x00280101u, 0x00280102u, 0x00280103u, 0x7FE00010u}) {
      // Cloned because the item owns its elements, and the film must keep its own. Elements the
      // film lacks are skipped.
      if (TDataElement* element = film.FindElement(tag)) item->AddElement(element->Clone());
    }
  }
  NewElement(*this, 0x20200110).AddItem(std::move(item));
}

TPrintDicomClient::TPrintDicomClient() = default;

void TPrintDicomClient::SetPolarity(const std::string& value) {
  if (value != polarity_) polarity_ = value;
}

void TPrintDicomClient::SetFilmOrientation(const std::string& value) {
  if (value != filmOrientation_) filmOrientation_ = value;
}

bool TPrintDicomClient::ConnectToPrinter() {
  // Cleared first so that connecting again does not propose the same classes twice.
  ProposedContexts.Clear();
  const TSOPClassList& printClasses = PrintManagementSOPClasses();
  for (std::size_t i = 0; i < printClasses.GetCount(); ++i)
    ProposedContexts.Add(printClasses.GetItem(i).UID, 1);
  SetStepStatus(dcssConnecting);
  const bool associated = Associate();
  SetStepStatus(associated ? dcssConnected : dcssFailedConnecting);
  return associated;
}

// Maps a request's result to one status for PrintFilm: a warning counts as success, so printing
// goes on, and an unanswered request never does.
TDimseStatus TPrintDicomClient::Outcome(bool answered) const {
  if (answered) return DSSuccess;
  const TDimseStatus status = LastStatus();
  // No response at all (the request found no context or the printer
  // aborted) leaves the status at success.
  if (status == DSSuccess) return DSProcessingFailure;
  return IsDimseWarning(status) ? DSSuccess : status;
}

// The dataset is a local reply of PrintFilm, so a handler must not keep the pointer after it
// returns.
void TPrintDicomClient::Report(const std::string& text, TDicomDataset* dataset) {
  if (OnStatusInfo) OnStatusInfo(text, dataset, this);
}

TDimseStatus TPrintDicomClient::PrintFilm(TFileDicomDataset& film) {
  // A printer can accept the association yet refuse the grayscale print class; this stops before
  // any request is sent.
  if (Status() == csConnected && FindContextID(kGrayscalePrintMetaSOPClass) == 0) {
    return DSRefusedSOPClassNotSupported;
  }
  const std::string context = kGrayscalePrintMetaSOPClass;
  {
    TDicomDataset reply;
    // The printer's state is only reported: a printer that does not
    // answer N-GET may still print.
    (void)SendNGet(kPrinterSOPClass, kPrinterSOPInstance, {}, reply, context);
    Report("N-GET (PRINTER SOP Instance) Response:", &reply);
  }

  std::string sessionUID;
  {
    TBasicFilmSessionDateset session;
    session.FindElement(0x20000010)->AddInteger(1);
    TDicomDataset reply;
    // The UID goes in empty and is read back after the call; every later request for this session
    // depends on it.
    const bool created = SendNCreate(kFilmSessionSOPClass, sessionUID, &session, &reply, context);
    Report("N-Create (Basic Film Session) Response: " + sessionUID, &reply);
    const TDimseStatus status = Outcome(created);
    // Without a session there is nothing to address the later requests to.
    if (status != DSSuccess) return status;
    if (sessionUID.empty()) return DSProcessingFailure;
  }

  // After the first failure nothing more is printed (an N-ACTION after a
  // failed N-SET would print an empty film), but the session is deleted.
  TDimseStatus result = DSSuccess;
  std::string imageBoxUID;
  {
    TBasicFilmBoxDateset box(sessionUID, filmOrientation_, 1, 1);
    TDicomDataset reply;
    std::string boxUID;
    const bool created = SendNCreate(kFilmBoxSOPClass, boxUID, &box, &reply, context);
    Report("N-Create (Basic Film Box) Response: " + boxUID, &reply);
    // A failure is kept rather than returned here, because the session now exists on the printer
    // and has to reach the deletion at the end.
    result = Outcome(created);
    // The reply lists the image boxes the printer created for the layout. With a 1 by 1 format
    // only the first item matters.
    if (TDataElement* boxes = reply.FindElement(0x20100510); boxes && boxes->GetValueCount() > 0) {
      imageBoxUID = FirstString(boxes->GetItem(0), 0x00081155);
    }
  }
  if (result == DSSuccess && !imageBoxUID.empty()) {
    TBasicGrayscaleImageBoxDataset imageBox(polarity_, film);
    TDicomDataset reply;
    const bool set = SendNSet(kGrayscaleImageBoxSOPClass, imageBoxUID, imageBox, &reply, context);
    Report("N-SET (Basic Grayscale Image Box) Response:", &reply);
    result = Outcome(set);
  }
  if (result == DSSuccess) {
    // Action type 1 is the print request. Addressed to the session, it covers the film boxes
    // created in it.
    result = Outcome(SendNAction(kFilmSessionSOPClass, sessionUID, 1, nullptr, nullptr, context));
  }
  // Skipped when the connection has gone. The deletion's own result is dropped so that it cannot
  // hide the outcome of the print.
  if (Status() == csConnected) (void)SendNDelete(kFilmSessionSOPClass, sessionUID, context);
  return result;
}
