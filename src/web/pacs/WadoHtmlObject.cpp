/*
 * Answers a request for one stored DICOM object, or for a built-in test image, in the form asked
 * for. GetFile reads the parameters, looks the object up under the session's access rules and
 * hands its storage URL to one of the Send methods, chosen by media type and content type. A Send
 * method fills Answer() and returns true, or returns false when it has nothing to send. Pictures
 * go through the shared image cache and RenderImage; the other stored kinds are read from the
 * storage controler. WadoParams carries the request's settings between these steps, so it has to
 * be filled first.
 */
#include "web/pacs/WadoHtmlObject.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <semaphore>
#include <thread>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "db/AccessLog.h"
#include "db/RepDataset.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomConverter.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Logger.h"
#include "host/TempFolder.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "imaging/TestDataGenerator.h"
#include "imaging/VideoConverter.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/framework/Http.h"
#include "web/framework/PageFamilies.h"
#include "web/jobs/ViewerAnnotations.h"
#include "web/pacs/RadExpoMonitorHtmlObject.h"
#include "web/pacs/SRConverter.h"

namespace {

constexpr std::string_view kLogTag = "[WADO] ";
// 16 MiB (16 * 1024 * 1024), handed to each THugeStream made here.
constexpr std::int32_t kHugeStreamLimit = 16777216;
constexpr int kMaxRows = 10000;
// The first bytes of a stored file read at once: its meta information and
// patient's elements, those of nearly every file.
constexpr std::size_t kHeadBytes = 16384;

// Conversions start external programs that use a core each; more at once
// would only slow them all down, so later requests wait for a slot.
std::counting_semaphore<1024>& VideoSlots() {
  // hardware_concurrency() may return 0 when the count is unknown, so the lower bound of 1 keeps
  // requests from waiting forever. The upper bound matches the semaphore's template maximum of
  // 1024. The static is made once, on first use, and shared by all requests.
  static std::counting_semaphore<1024> slots(
      static_cast<std::ptrdiff_t>(std::max(1u, std::min(1024u, std::thread::hardware_concurrency()))));
  return slots;
}

// Holds one conversion slot for its own lifetime, so the slot is given back on an early return or
// an exception too. Copying is deleted because a copy would release the same slot twice.
class TVideoSlot {
 public:
  TVideoSlot() { VideoSlots().acquire(); }
  ~TVideoSlot() { VideoSlots().release(); }
  TVideoSlot(const TVideoSlot&) = delete;
  TVideoSlot& operator=(const TVideoSlot&) = delete;
};

using platform::LowerAscii;

std::string Trim(std::string_view text) {
  // Strips blanks and control characters alike, since every byte up to 32 counts. The cast to
  // unsigned char in the tests keeps UTF-8 bytes above 127 from looking negative and being cut
  // off.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

// A decimal integer of the whole text.
bool ParseInteger(std::string_view text, std::int32_t& value) {
  // std::from_chars accepts a leading "-" but not a "+", so the plus is dropped first: "+12" gives
  // 12.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12px". A number outside 32 bits sets the error and
  // leaves the value as it was.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A finite decimal number of the whole text with "." as separator.
bool ParseFloat(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  // from_chars ignores the locale, so the separator does not change with the server's settings. It
  // also reads "inf" and "nan", which is why the result is tested for being finite.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

double ParseRegionValue(std::string_view text) {
  double value = 0.0;
  if (!ParseFloat(text, value)) throw EConvertError("\"" + std::string(text) + "\" is an invalid float");
  return value;
}

// The UID as a file name inside a quoted header parameter: quotes and
// control characters would end the parameter or split the header.
std::string SafeFileName(std::string_view uid) {
  // The UID can come straight from the request. A quote, backslash or control character is dropped
  // rather than escaped: 1.2"3 becomes 1.23.
  std::string name;
  for (char c : uid)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 32 && c != 127) name += c;
  return name;
}

// The converter's output file as an answer stream; nullptr when missing.
std::shared_ptr<TStream> TakeFileAsHugeStream(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) return nullptr;
  TFileStream file(path, TFileMode::OpenRead);
  // The content is copied, so the answer no longer depends on the file, which lies in the
  // request's temporary folder.
  auto stream = std::make_shared<THugeStream>(kHugeStreamLimit);
  stream->CopyFrom(file, file.GetSize());
  return stream;
}

void WriteStreamToFile(TMemoryStream& stream, const std::string& path) {
  TFileStream file(path, TFileMode::Create);
  // CopyFrom reads from the current position, so a stream that was just written has to be rewound
  // first.
  stream.SetPosition(0);
  file.CopyFrom(stream, stream.GetSize());
}

}  // namespace

// ---------------------------------------------------------------------------
// TWadoParams

void TWadoParams::LoadFromRequest(const TRequestParams& params) {
  // Absent numbers, region, selector, transfer syntax and histogram factor leave their fields as
  // they are. The defaults therefore hold only for a fresh object; a second load would keep values
  // of the first.
  ObjectUID = params.Value("objectUID");
  Annotation = LowerAscii(params.Value("annotation"));
  ContentType = LowerAscii(params.Value("contentType"));
  Anonymize = params.Value("anonymize") == "yes";
  EmbedOverlays = params.Value("emboverlay") == "yes";

  auto integer = [&](const char* name, std::int32_t& field) {
    const std::string text = params.Value(name);
    if (text.empty()) return;
    // Text that is no integer becomes kUnset, which differs from "not given" for the frame number:
    // "frameNumber=abc" gives kUnset, while an absent one stays at -1.
    if (!ParseInteger(text, field)) field = kUnset;
  };
  integer("frameNumber", FrameNumber);
  integer("columns", Columns);
  integer("rows", Rows);
  integer("windowCenter", WindowCenter);
  integer("windowWidth", WindowWidth);

  if (const std::string uid = params.Value("transferSyntax"); !uid.empty()) {
    try {
      TransferSyntax = TransferSyntaxes().GetTransferSyntax(uid);
    } catch (const std::exception&) {
      // An identifier the table does not know falls back to the default syntax instead of failing
      // the request.
      TransferSyntax = TExplicitVRLittleEndian;
    }
  }

  if (const std::string region = params.Value("region"); !region.empty()) {
    std::string_view rest = region;
    double values[4] = {0, 0, 0, 0};
    // Exactly four values are needed. For "0,0,0.5" the third pass finds no comma and empties the
    // rest, so the fourth value is "" and raises. For "1,2,3,4,5" the fourth value is "4,5", which
    // raises too. Blanks around a value are not trimmed and also raise.
    for (int i = 0; i < 4; ++i) {
      std::string_view value = rest;
      if (i < 3) {
        const auto comma = rest.find(',');
        value = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      values[i] = ParseRegionValue(value);
    }
    Region = TFloatRect{values[0], values[1], values[2], values[3]};
  }

  const std::string selector = params.Value("rawbyteselector");
  if (selector == "lo")
    RawByteSelector = rbsLo;
  else if (selector == "hi")
    RawByteSelector = rbsHi;
  else if (selector == "allword")
    RawByteSelector = rbsAllWord;
  else if (selector == "allfirsthi")
    RawByteSelector = rbsAllFirstHi;

  if (const std::string factor = params.Value("historgramScaleFactor"); !factor.empty()) {
    double value = 0.0;
    // Unlike a bad region, a bad factor is no error: " 1.5 " is trimmed to 1.5, and "abc" gives
    // 2.0.
    HistogramScaleFactor = ParseFloat(Trim(factor), value) ? value : 2.0;
  }
}

// ---------------------------------------------------------------------------
// TWadoDataset

TWadoDataset::TWadoDataset(const std::string& sopInstanceUID) {
  if (TDataElement* element = AddNewElement(0x00080018)) element->AddString(sopInstanceUID);
}

// ---------------------------------------------------------------------------
// TWadoHtmlObject

TWadoHtmlObject::TWadoHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {
  Name = "wado";
  // The cache is borrowed, not owned. SendImage checks it for null before use.
  Cache = GlobalDataCache();
}

TWadoHtmlObject::~TWadoHtmlObject() = default;

const TPageCommands* TWadoHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&TWadoHtmlObject::AnswerFile>, "GetFile"},
      {kAnyMethod, "main", "", RunMember<&TWadoHtmlObject::AnswerFile>, "GetFile"},
  };
  static constexpr TPageCommands kTable{"TWadoHtmlObject", kRows, ""};
  return &kTable;
}

int TWadoHtmlObject::AnswerFile() { return GetFile() ? 1 : 2; }

bool TWadoHtmlObject::WantsDicom(TMediaType mediaType) const {
  // An explicit request for DICOM is met for any media type. Without a content type, only the
  // kinds listed below go out as DICOM; with another type, say "image/png" for an mtRT object,
  // GetFile finds no sender and gives no answer.
  if (WadoParams.ContentType == "application/dicom") return true;
  return WadoParams.ContentType.empty() &&
         (mediaType == mtWaveForm || mediaType == mtPresState || mediaType == mtRT || mediaType == mtOther);
}

bool TWadoHtmlObject::GetFile() {
  // This stands outside the try block below, so a malformed region raises before any lookup and
  // leaves no access record.
  if (Request().Params) WadoParams.LoadFromRequest(*Request().Params);
  // Annotations and anonymising exclude each other, and a request for both ends here.
  if (!WadoParams.Annotation.empty() && WadoParams.Anonymize) return false;
  if (WadoParams.ObjectUID.empty()) return false;
  // The renderer would allocate whatever size is asked for.
  if (WadoParams.Rows > TImageConverter::kMaxSize || WadoParams.Columns > TImageConverter::kMaxSize)
    return false;
  // rfind with position 0 tests for the prefix alone. Test images are made without the database,
  // so this comes before the session and database checks and leaves no access record.
  if (WadoParams.ObjectUID.rfind("TESTINSTANCE", 0) == 0) return SendTestImage(WadoParams.ObjectUID);
  if (Session == nullptr || Request().DB == nullptr) return false;

  TWadoDataset keys(WadoParams.ObjectUID);
  TDicomDBQuery query;
  // The patient's identity comes with the row: a request for one object
  // then needs no second look-up of its patient.
  query.SetWithPatientIdentity(true);
  // The access rules go into the query itself, so an object hidden from the session and one that
  // does not exist both end as "no row" below.
  std::unique_ptr<TBaseDataList> rows =
      query.FindDB(*Request().DB, keys, TDicomDBQuery::kFileList, qrlObjectInstance, Session->PacsAccessRules,
                   Session->HasRight("pacs_fullread"), kMaxRows);
  if (!rows || rows->GetCount() == 0) return false;
  // A reference into the result list: rows has to live until the answer is made, as SendDicom
  // still reads the patient's attributes from it.
  TBaseDataset& row = rows->GetItem(0);
  auto column = [&](const char* name) {
    TRepDataItem* item = row.FindItem(name);
    return item ? item->GetAsString() : std::string();
  };
  const std::string url = column("url");
  // The column names carry DICOM tags: (0020,000E) is the Series Instance UID and (0008,0016) the
  // SOP Class UID. A missing column reads as empty.
  const std::string seriesUID = column("dcm20000E");
  const std::string serverPatID = column("id");
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(column("dcm080016"));
  // An unknown SOP class gives mtNone. Such an object can still be fetched with
  // "application/dicom", but no renderer takes it.
  const TMediaType mediaType = sopClass ? sopClass->MediaType : mtNone;

  bool answered = false;
  try {
    if (WantsDicom(mediaType)) {
      answered = SendDicom(url, row);
    } else {
      switch (mediaType) {
        case mtImage:
        case mtVideo:
          // Images can be asked for as video too. A video goes out whole only while no frame
          // number was given: with "frameNumber=5" it goes to SendImage, which renders that one
          // frame.
          if (WadoParams.ContentType.find("video") != std::string::npos ||
              (mediaType == mtVideo && WadoParams.FrameNumber == -1))
            answered = SendVideo(url);
          else
            answered = SendImage(url);
          break;
        case mtSR:
          answered = SendStructuredReport(url);
          break;
        case mtPDF:
        case mtCDA:
          answered = SendEncapsulatedDocument(url, mediaType);
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // The lookup found the object, so the access is recorded even when the sender raises. The
    // exception then goes on to the caller.
    GlobalAccessLog().AddAccess(Session->UserID, Session->IPAddress, serverPatID, seriesUID, "pacs", "wado",
                                3);
    throw;
  }
  // 604800 seconds are seven days. "private" keeps shared proxies from storing patient data for
  // other users. Failed requests get no such header, so they are not cached for a week.
  if (answered && Answer().Header) Answer().Header->SetCacheControl("private, max-age=604800");
  GlobalAccessLog().AddAccess(Session->UserID, Session->IPAddress, serverPatID, seriesUID, "pacs", "wado", 3);
  return answered;
}

std::unique_ptr<TFileDicomDataset> TWadoHtmlObject::LoadStoredFile(const std::string& url) {
  if (Request().StorageControler == nullptr) return nullptr;
  std::unique_ptr<TStream> stream = Request().StorageControler->OpenFile(url);
  if (!stream) return nullptr;
  // A result that is not null says only that the file could be opened. How well it was parsed is
  // told by the dataset's Status().
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(*stream);
  return dataset;
}

bool TWadoHtmlObject::SendStoredFile(const std::string& url, const TBaseDataset& row,
                                     TTransferSyntax target) {
  if (Request().StorageControler == nullptr) return false;
  std::unique_ptr<TStream> stored = Request().StorageControler->OpenFile(url);
  if (!stored) return false;
  // The file's first bytes are read at once: the meta information and the
  // patient's elements are read there, not by a system call per element.
  auto file = std::make_unique<TReadAheadStream>(std::move(stored), kHeadBytes);
  // Only the meta information is read: the storing path refused damaged
  // data sets, and a full read of each answer would cost ordinary images
  // more than the answer itself.
  TFileDicomDataset meta;
  if (!meta.ReadMetaHeader(file->Head()) && !meta.ReadMetaHeader(*file)) return false;
  // Another syntax needs its pixels decoded, which cannot be done while streaming. Nothing was put
  // into the answer yet, so SendDicom can open the file again and convert it.
  if (meta.TransferSyntax() != target) return false;
  // The file goes out as it lies in the store, read piece by piece while
  // the connection sends it, with the patient's attributes of today in
  // front of the rest.
  std::shared_ptr<TStream> answer(TPatientHandOut(*Request().DB).Stream(row, std::move(file)));
  Answer().SetStream(std::move(answer));
  Answer().Kind = 1;
  Answer().ContentType = "application/dicom";
  SetAttachment("dcm");
  return true;
}

void TWadoHtmlObject::SetAttachment(const std::string& extension) {
  if (!Answer().Header) return;
  // Cleared first, so that a second call replaces the file name instead of adding another one.
  Answer().Header->ContentDisposition.Clear();
  Answer().Header->ContentDisposition.SetDispositionType(cdtAttachment);
  Answer().Header->ContentDisposition.Params.push_back("filename=\"" + SafeFileName(WadoParams.ObjectUID) +
                                                       "." + extension + "\"");
}

bool TWadoHtmlObject::SendDicom(const std::string& url, const TBaseDataset& row) {
  // A syntax the writer cannot code native pixels in (an encapsulated or an
  // unknown one) gives the default syntax, and the meta header says so.
  TTransferSyntax target = WadoParams.TransferSyntax;
  // This counts on the order of the enumeration, with the encapsulated syntaxes from
  // TJPEGBaselineProcess1 upwards.
  if (target == TUnkownTS || target >= TJPEGBaselineProcess1) target = TExplicitVRLittleEndian;
  // Anonymising changes the elements of the data set, so it needs the fully loaded one and skips
  // the direct way. When the direct way declines, the slower conversion below takes over.
  if (!WadoParams.Anonymize && SendStoredFile(url, row, target)) return true;

  std::unique_ptr<TFileDicomDataset> dataset = LoadStoredFile(url);
  if (!dataset) return false;
  const int status = dataset->Status();
  if (status != 0 && status != 4 && status != 5) return false;
  // The patient as the archive answers for it today, before anonymising.
  (void)TPatientHandOut(*Request().DB).Dataset(row, *dataset);
  // It has to run after the hand-out. The other way round, the hand-out would write the patient's
  // current attributes back into the anonymised data set.
  if (WadoParams.Anonymize) AnonymizeDataset(*dataset);
  // The syntax returned by the decoding step is the one set, so that the saved meta header agrees
  // with how the pixels are coded.
  dataset->SetTransferSyntax(DecodeForNativeSyntax(*dataset, target));
  auto stream = std::make_shared<THugeStream>(kHugeStreamLimit);
  dataset->SaveFileToStream(*stream);
  Answer().SetStream(stream);
  Answer().Kind = 1;
  Answer().ContentType = "application/dicom";
  SetAttachment("dcm");
  return true;
}

bool TWadoHtmlObject::RenderImage(TDicomImage& image) {
  // SendImage makes the same check, but SendTestImage comes here directly, so it is needed in both
  // places.
  const std::string& type = WadoParams.ContentType;
  if (!type.empty() && type.rfind("image", 0) != 0) return false;
  // All settings have to reach the converter before one of its Get...Stream calls below. Values
  // left at kUnset are not passed on, which keeps the converter's own defaults.
  TFPImageConverter converter(image);
  converter.SetRegion(&WadoParams.Region);
  if (WadoParams.Columns != TWadoParams::kUnset) converter.SetColumns(WadoParams.Columns);
  if (WadoParams.Rows != TWadoParams::kUnset) converter.SetRows(WadoParams.Rows);
  if (WadoParams.WindowCenter != TWadoParams::kUnset) converter.SetWindowCenter(WadoParams.WindowCenter);
  if (WadoParams.WindowWidth != TWadoParams::kUnset) converter.SetWindowWidth(WadoParams.WindowWidth);
  if (WadoParams.EmbedOverlays) converter.SetEmbedOverlays(true);
  if (!WadoParams.Annotation.empty() && Session && image.Dataset()) {
    // The annotation texts are built from a copy of the attributes, so the image, which may belong
    // to the shared cache, is not touched.
    std::unique_ptr<TDicomDataset> attributes = CopyAttributes(*image.Dataset());
    std::vector<std::string> lines;
    BuildViewerAnnotations(*attributes, *Session, lines);
    for (const auto& line : lines) converter.AddAnnotation(line);
    converter.SetShowAnnotations(1);
  }
  if (WadoParams.FrameNumber != -1) converter.SetFrameNumber(WadoParams.FrameNumber);
  // A frame that cannot be drawn from its bytes is refused, not sent black:
  // its bytes missing from the stored file is a fault of the stored data;
  // pixels this renderer does not draw (float or 32-bit values, no pixel
  // data) are not what was asked for. Only this frame is concerned.
  // Compressed frames, which no decoder here reads, keep their picture.
  const TImageDataElement* pixels = image.PixelDataElement();
  if (type != "image/header" && (pixels == nullptr || !pixels->Encapsulated())) {
    // The converter counts frames from 1 and FrameStatus from 0: for frame 3 the status of index 2
    // is asked, and the message names frame 3 again.
    const int frame = converter.FrameNumber() - 1;
    if (const TDicomImageStatus status = image.FrameStatus(frame); status != disOK) {
      Answer().Status = status == disUnsufficiantRawData ? htInternalServerError : htNotAcceptable;
      Answer().ErrorMessage = "Frame " + std::to_string(frame + 1) + " of " + WadoParams.ObjectUID +
                              " cannot be drawn: " + std::string(DicomImageStatusTexts[status]);
      return false;
    }
  }

  std::unique_ptr<TMemoryStream> stream;
  std::string answerType;
  // Without a content type the picture is a JPEG. An image type not listed here, such as
  // "image/gif", ends in false.
  if (type.empty() || type == "image/jpeg") {
    stream = converter.GetJPEGStream(90);
    answerType = "image/jpeg";
  } else if (type == "image/png") {
    stream = converter.GetPNGStream();
    answerType = "image/png";
  } else if (type == "image/raw") {
    stream = converter.GetRawStream(WadoParams.RawByteSelector);
    answerType = "image/raw";
  } else if (type == "image/header") {
    stream = converter.GetHeaderStream();
    answerType = "image/header";
  } else if (type == "image/histogram") {
    converter.SetHistogramScaleFactor(WadoParams.HistogramScaleFactor);
    stream = converter.GetHistogramJPEGStream();
    // The histogram is itself drawn as a JPEG, so the answer's type differs from the one requested
    // and the file name ends in ".jpeg".
    answerType = "image/jpeg";
  } else {
    return false;
  }
  if (!stream) return false;
  Answer().SetStream(std::shared_ptr<TStream>(std::move(stream)));
  Answer().Kind = 1;
  Answer().ContentType = answerType;
  // The part after the slash becomes the extension: "image/png" gives "png".
  SetAttachment(answerType.substr(answerType.find('/') + 1));
  return true;
}

bool TWadoHtmlObject::SendImage(const std::string& url) {
  const std::string& type = WadoParams.ContentType;
  // Checked before the cache is asked, so a type that cannot be answered does not cause the image
  // to be loaded.
  if (!type.empty() && type.rfind("image", 0) != 0) return false;
  if (Cache == nullptr) {
    GlobalLog().Warning(std::string(kLogTag) + "Failed to load dataset. URL: " + platform::LogSafeText(url));
    return false;
  }
  // Declared outside the try block because the borrowed image is still needed for rendering after
  // it.
  TBorrowedImage image;
  try {
    image = TBorrowedImage(Cache, url, false);
  } catch (const std::exception& e) {
    // An object whose attributes describe no picture this model reads (a
    // stored file is not refused for them): no answer, as for an unreadable
    // file; the next request reads it again.
    GlobalLog().Warning(std::string(kLogTag) + "Failed to load dataset. URL: " + platform::LogSafeText(url) +
                        " Message: " + e.what());
    return false;
  }
  if (!image) {
    GlobalLog().Warning(std::string(kLogTag) + "Failed to load dataset. URL: " + platform::LogSafeText(url));
    return false;
  }
  const bool answered = RenderImage(*image);
  // Given back only after rendering, since the converter works on the borrowed image itself. A
  // failed release is logged but does not spoil the answer.
  if (!image.Release())
    GlobalLog().Warning(std::string(kLogTag) + "Failed to realease dicom image. URL: " + url);
  return answered;
}

bool TWadoHtmlObject::SendTestImage(const std::string& uid) {
  std::unique_ptr<TFileDicomDataset> dataset;
  try {
    dataset = TestDataList().CreateDatasetByInstanceUID(uid);
  } catch (const std::exception&) {
    return false;
  }
  if (!dataset || dataset->Status() == 1) return false;
  // The image takes over the generated dataset and bypasses the cache, so there is nothing to
  // release afterwards.
  TDicomImage image(std::move(dataset));
  return RenderImage(image);
}

bool TWadoHtmlObject::SendVideo(const std::string& url) {
  if (Request().StorageControler == nullptr || Request().StorageControler->GetFileSize(url) <= 0)
    return false;
  std::unique_ptr<TFileDicomDataset> dataset = LoadStoredFile(url);
  if (!dataset) return false;
  // The guard has to outlive the conversions below, whose input and output files lie in this
  // folder.
  TTempFolderGuard folder(GetTempFolder(false));
  if (folder.Path().empty()) return false;

  std::shared_ptr<TStream> answer;
  const TTransferSyntax ts = dataset->TransferSyntax();
  TVideoConverter* videoConverter = GlobalVideoConverter();
  if (ts == TMPEG2MainProfileMainLevel || ts == TMPEG2MainProfileHighLevel) {
    // MPEG-2 is written out as stored and converted to MP4 by the external program. The slot is
    // taken only after the file was saved.
    const std::string mpg = folder.Path() + "video.mpg";
    const std::string mp4 = folder.Path() + "video.mp4";
    if (videoConverter && SaveDatasetFrameToFile(*dataset, mpg, 0)) {
      TVideoSlot slot;
      if (videoConverter->ConvertToMP4(mpg, mp4)) answer = TakeFileAsHugeStream(mp4);
    }
  } else if (ts >= TMPEG4AVCH264HighProfile && ts <= THEVCH265Main10Profile51) {
    // For these syntaxes the first stored frame holds the video stream, which is passed on
    // unchanged and needs no conversion slot.
    TDataElement* pixels = dataset->FindElement(tags::PixelData);
    if (pixels && pixels->GetValueCount() > 0) {
      TFrame frame = pixels->GetFrame(0);
      if (frame && !frame->empty()) {
        auto stream = std::make_shared<THugeStream>(kHugeStreamLimit);
        stream->WriteBuffer(std::span<const std::uint8_t>(frame->data(), frame->size()));
        answer = stream;
      }
    }
  } else {
    // Objects in other syntaxes can be made into a video when their class is an image: each frame
    // is rendered to a numbered JPEG and the series is then joined.
    const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(dataset->SOPClassUID());
    if (sopClass && sopClass->MediaType == mtImage && videoConverter) {
      TDicomImage image(*dataset);
      TFPImageConverter converter(image);
      char name[32];
      for (int frame = 1; frame <= image.NumberOfFrames(); ++frame) {
        converter.SetFrameNumber(frame);
        std::unique_ptr<TMemoryStream> jpeg = converter.GetJPEGStream(90);
        // Zero padding makes the names sort in frame order: frame 12 becomes image0012.jpg. Even a
        // ten-digit number fits into the 32 bytes.
        std::snprintf(name, sizeof name, "image%.4d.jpg", frame);
        WriteStreamToFile(*jpeg, folder.Path() + name);
      }
      const std::string mp4 = folder.Path() + "video.mp4";
      // Taken after the frames were rendered, so a slot is not held during that work.
      TVideoSlot slot;
      if (videoConverter->ImagesToVideo(folder.Path(), mp4)) answer = TakeFileAsHugeStream(mp4);
    }
  }
  // A missing converter, a failed conversion and an empty frame all end here, with the answer
  // still untouched.
  if (!answer) return false;
  Answer().SetStream(answer);
  Answer().Kind = 1;
  Answer().ContentType = "video/mp4";
  return true;
}

bool TWadoHtmlObject::SendEncapsulatedDocument(const std::string& url, TMediaType mediaType) {
  std::unique_ptr<TFileDicomDataset> dataset = LoadStoredFile(url);
  if (!dataset || dataset->Status() == 1) return false;
  TDataElement* document = dataset->FindElement(tags::EncapsulatedDocument);
  if (document == nullptr || document->GetValueCount() == 0) return false;
  TMemoryStream& bytes = document->GetStream(0);
  // The value is padded to an even length; Encapsulated Document Length
  // gives the document's own size, so the pad byte is not handed out.
  std::int64_t size = bytes.GetSize();
  if (TDataElement* length = dataset->FindElement(tags::EncapsulatedDocumentLength);
      length && length->GetValueCount() > 0) {
    // The stated length is used only when it shortens the value: with 1024 bytes stored and 1023
    // stated, 1023 go out. A negative or larger length is ignored and the whole value is sent.
    const std::int64_t stated = length->GetInteger(0);
    if (stated >= 0 && stated < size) size = stated;
  }
  // The bytes belong to the dataset, which is gone when this method returns, so the answer needs
  // its own copy.
  auto answer = std::make_shared<TMemoryStream>();
  bytes.SetPosition(0);
  answer->CopyFrom(bytes, size);
  // The stored type is served inline from our own origin; only the two
  // document types the object classes define may pass, so that a stored
  // "text/html" cannot run script in the user's session.
  const std::string fallback = mediaType == mtCDA ? "text/xml" : "application/pdf";
  std::string type = fallback;
  if (TDataElement* mime = dataset->FindElement(tags::MIMETypeOfEncapsulatedDocument);
      mime && mime->GetValueCount() > 0) {
    // Trimming removes the padding of the stored value and lower case makes the comparison exact:
    // "Application/PDF " matches, and anything else keeps the fallback.
    const std::string stored = LowerAscii(Trim(mime->GetString(0)));
    if (stored == "application/pdf" || stored == "text/xml") type = stored;
  }
  Answer().SetStream(answer);
  Answer().Kind = 1;
  Answer().ContentType = type;
  // Stops the browser from guessing another type from the bytes, which would undo the restriction
  // above.
  if (Answer().Header) Answer().Header->ContentTypeOptions = "nosniff";
  return true;
}

bool TWadoHtmlObject::SendStructuredReport(const std::string& url) {
  std::unique_ptr<TFileDicomDataset> dataset = LoadStoredFile(url);
  if (!dataset || dataset->Status() == 1) return false;
  const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  TSRConverter converter(*dataset, Session ? Session->Language : std::string(),
                         Session ? Session->FormatSettings : TFormatSettings(), pattern);
  converter.Convert(Answer().Text);
  // The report is text in Answer().Text, so Kind is 0 here; the answers that set a stream use 1.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  return true;
}

void RegisterWadoPages() {
  TPageClassRegistry& registry = PageClassRegistry();
  // The factory makes a new object on each call, so its WadoParams start from their defaults.
  registry.Register("TWadoHtmlObject",
                    [](TDynamicHtmlObject* parent) { return std::make_unique<TWadoHtmlObject>(parent); });
  registry.Register("TRadExpoMonitorHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRadExpoMonitorHtmlObject>(parent);
  });
  registry.JoinFamily(kPacsPages, "TWadoHtmlObject", 30);
  registry.JoinFamily(kPacsPages, "TRadExpoMonitorHtmlObject", 40);
}
