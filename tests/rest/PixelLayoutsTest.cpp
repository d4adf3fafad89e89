// Every pixel layout read back as it was stored, through the storing path:
// DICOMweb frames and bulk data, and WADO-URI pictures of the same frames,
// each compared byte for byte with what was sent (a picture with the
// stored values of its frame). 32-bit frames are as long as their pixels
// make them; 1-bit frames begin at their own bit and are padded to a
// whole byte; float and double pixel data are frames too; a value inside
// an item has an address of its own that answers it; a frame the stored
// bytes do not hold fails alone, before and after the others are read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "imaging/DataCache.h"
#include "platform/Stream.h"
#include "rest/RESTFixture.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/pacs/WadoHtmlObject.h"

namespace {

const std::string kStudy = "1.2.826.0.1.3680043.2.1125.137.1";
const std::string kSeries = kStudy + ".1";
const std::string kDose = kSeries + ".1";
const std::string kBits = kSeries + ".2";
const std::string kFloat = kSeries + ".3";
const std::string kMap = kSeries + ".4";
const std::string kDouble = kSeries + ".5";
const std::string kIcon = kSeries + ".6";
const std::string kShort = kSeries + ".7";

constexpr const char* kRTDose = "1.2.840.10008.5.1.4.1.1.481.2";
constexpr const char* kSingleBitSC = "1.2.840.10008.5.1.4.1.1.7.1";
constexpr const char* kByteSC = "1.2.840.10008.5.1.4.1.1.7.2";
constexpr const char* kWordSC = "1.2.840.10008.5.1.4.1.1.7.3";
constexpr const char* kParametricMap = "1.2.840.10008.5.1.4.1.1.30";
constexpr const char* kSC = "1.2.840.10008.5.1.4.1.1.7";

// The geometry of an object to store and the bytes that make its pixels.
struct TLayout {
  std::string sop;
  const char* sopClass;
  int rows;
  int columns;
  int frames;
  int bitsAllocated;
  std::uint32_t pixelTag;  // 7FE00010, 7FE00008 or 7FE00009
  std::string value;       // the whole value as sent (Pixel Data), or the values' bytes
};

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The frames of a layout as they must come back: `bits` bits from bit
// frame x bits of the value, at bit 0, padded with zero bits to a byte.
std::string ExpectedFrame(const TLayout& layout, int frame) {
  const std::int64_t bits = std::int64_t{layout.rows} * layout.columns * layout.bitsAllocated;
  std::vector<std::uint8_t> out(static_cast<std::size_t>((bits + 7) / 8), 0);
  for (std::int64_t i = 0; i < bits; ++i) {
    const std::int64_t from = frame * bits + i;
    const int bit =
        (static_cast<std::uint8_t>(layout.value[static_cast<std::size_t>(from / 8)]) >> (from % 8)) & 1;
    out[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(bit << (i % 8));
  }
  return Bytes(out);
}

void AddCommon(TDicomDataset& dataset, const TLayout& layout) {
  dataset.AddNewElement(tags::SOPClassUID)->AddString(layout.sopClass);
  dataset.AddNewElement(tags::SOPInstanceUID)->AddString(layout.sop);
  dataset.AddNewElement(tags::PatientName)->AddString("LAYOUTS^ALL");
  dataset.AddNewElement(tags::PatientID)->AddString("PL137");
  dataset.AddNewElement(tags::StudyInstanceUID)->AddString(kStudy);
  dataset.AddNewElement(tags::SeriesInstanceUID)->AddString(kSeries);
  dataset.AddNewElement(0x00080060)->AddString("OT");
}

// Image pixel attributes of a monochrome image (unsigned integers).
void AddPixelModule(TDicomDataset& dataset, int rows, int columns, int bitsAllocated) {
  dataset.AddNewElement(0x00280002)->AddInteger(1);
  dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
  dataset.AddNewElement(0x00280010)->AddInteger(rows);
  dataset.AddNewElement(0x00280011)->AddInteger(columns);
  dataset.AddNewElement(0x00280100)->AddInteger(bitsAllocated);
  dataset.AddNewElement(0x00280101)->AddInteger(bitsAllocated);
  dataset.AddNewElement(0x00280102)->AddInteger(bitsAllocated - 1);
  dataset.AddNewElement(0x00280103)->AddInteger(0);
}

void AddPixelData(TDicomDataset& dataset, const std::string& value) {
  TDataElement* pixels = dataset.AddNewElement(tags::PixelData);
  pixels->SetValueRep(VR_OW);
  pixels->AddFrame({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

std::string FileOf(TFileDicomDataset& dataset, const TLayout& layout) {
  TMemoryStream stream;
  dataset.SaveFileToStreamAs(stream, layout.sopClass, layout.sop, TExplicitVRLittleEndian);
  stream.SetPosition(0);
  return stream.ReadRest();
}

// An integer layout: `declared` frames, `bytes` bytes of pixel data.
std::string IntegerObject(TLayout& layout, std::size_t bytes, int declared) {
  layout.value.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) layout.value[i] = static_cast<char>(i * 7 + i / 13 + 1);
  TFileDicomDataset dataset;
  AddCommon(dataset, layout);
  AddPixelModule(dataset, layout.rows, layout.columns, layout.bitsAllocated);
  dataset.AddNewElement(0x00280008)->AddInteger(declared);
  AddPixelData(dataset, layout.value);
  return FileOf(dataset, layout);
}

// Float or double pixel data: the values' bytes in `layout.value`.
std::string FloatObject(TLayout& layout) {
  const bool wide = layout.pixelTag == tags::DoubleFloatPixelData;
  TFileDicomDataset dataset;
  AddCommon(dataset, layout);
  dataset.AddNewElement(0x00280002)->AddInteger(1);
  dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
  dataset.AddNewElement(0x00280008)->AddInteger(layout.frames);
  dataset.AddNewElement(0x00280010)->AddInteger(layout.rows);
  dataset.AddNewElement(0x00280011)->AddInteger(layout.columns);
  dataset.AddNewElement(0x00280100)->AddInteger(layout.bitsAllocated);
  TDataElement* values = dataset.AddNewElement(layout.pixelTag);
  const int count = layout.rows * layout.columns * layout.frames;
  for (int i = 0; i < count; ++i) {
    const double value = i * 0.25 - 17.5;
    values->AddFloat(value);
    if (wide) {
      layout.value.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else {
      const float single = static_cast<float>(value);
      layout.value.append(reinterpret_cast<const char*>(&single), sizeof single);
    }
  }
  return FileOf(dataset, layout);
}

// An 8-bit image with an 8 x 8 icon in an Icon Image Sequence before its
// pixel data; `icon` receives the icon's pixels.
std::string IconObject(TLayout& layout, std::string& icon) {
  layout.value.resize(16 * 16);
  for (std::size_t i = 0; i < layout.value.size(); ++i) layout.value[i] = static_cast<char>(i);
  icon.resize(64);
  for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<char>(255 - 3 * i);
  TFileDicomDataset dataset;
  AddCommon(dataset, layout);
  auto item = std::make_unique<TDicomDataset>();
  AddPixelModule(*item, 8, 8, 8);
  AddPixelData(*item, icon);
  dataset.AddNewElement(tags::IconImageSequence)->AddItem(std::move(item));
  AddPixelModule(dataset, 16, 16, 8);
  AddPixelData(dataset, layout.value);
  return FileOf(dataset, layout);
}

// The part of a multipart answer of one part.
std::string OnePart(const std::string& body) {
  const std::size_t start = body.find("\r\n\r\n");
  const std::size_t end = body.rfind("\r\n--");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "<no part>";
  return body.substr(start + 4, end - start - 4);
}

// A WADO-URI answer: the HTTP status the framework sends and the bytes.
struct TPicture {
  THttpStatus status = htOK;
  std::string type;
  std::string bytes;
};

class PixelLayouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateGlobalAccessLog(); }
  static void TearDownTestSuite() { DestroyGlobalAccessLog(); }

  void SetUp() override {
    CreateDicomRegistries();
    rest_.UseDiskStore(dir_.Path() + "prim/", storage_, cache_);
    session_ = rest_.MakeSession({"web_access", "pacs_fullread"});

    dose_ = {kDose, kRTDose, 16, 16, 3, 32, tags::PixelData, {}};
    bits_ = {kBits, kSingleBitSC, 10, 10, 3, 1, tags::PixelData, {}};
    float_ = {kFloat, kWordSC, 16, 16, 3, 32, tags::FloatPixelData, {}};
    map_ = {kMap, kParametricMap, 16, 16, 3, 32, tags::FloatPixelData, {}};
    double_ = {kDouble, kWordSC, 4, 4, 2, 64, tags::DoubleFloatPixelData, {}};
    iconic_ = {kIcon, kSC, 16, 16, 1, 8, tags::PixelData, {}};
    short_ = {kShort, kByteSC, 32, 32, 4, 8, tags::PixelData, {}};
    // 300 bits of 1-bit pixels fill 37.5 bytes: the value is 38 long.
    const std::vector<std::string> files = {
        IntegerObject(dose_, 16 * 16 * 4 * 3, 3), IntegerObject(bits_, 38, 3), FloatObject(float_),
        FloatObject(map_), FloatObject(double_), IconObject(iconic_, icon_),
        // Bytes for two and a half of the four frames it declares.
        IntegerObject(short_, 32 * 32 * 5 / 2, 4)};
    for (const std::string& file : files) {
      TMemoryStream stream(file);
      TSaveDicomData save(rest_.DB(), storage_);
      const TStoreResult result = save.SaveDicomFileData(stream, "MOD");
      ASSERT_EQ(result.outcome, TStoreOutcome::kStored) << std::hex << result.offendingTag;
    }
  }
  void TearDown() override { SetGlobalDataCache(nullptr); }

  resttest::TReply Get(const std::string& path) {
    return rest_.Send({"GET", "json/pacs/rs/studies/" + kStudy + "/series/" + kSeries + path},
                      session_.get());
  }
  resttest::TReply Frame(const TLayout& layout, int frame) {
    return Get("/instances/" + layout.sop + "/frames/" + std::to_string(frame));
  }

  TPicture Picture(const std::string& sop, const std::string& contentType, int frame) {
    TRequestParams params;
    params.Add("objectUID=" + sop);
    params.Add("contentType=" + contentType);
    params.Add("frameNumber=" + std::to_string(frame));
    if (contentType == "image/raw") params.Add("rawbyteselector=allword");
    TResponseHeader header;
    TWadoHtmlObject page(nullptr);
    page.OwnRequest().DB = &rest_.DB();
    page.OwnRequest().StorageControler = &storage_;
    page.SetSession(session_.get());
    page.OwnRequest().Params = &params;
    page.Answer().Header = &header;
    TPicture picture;
    const int code = page.CallFunctionAndSetResultType("");
    picture.status = code == 1                      ? page.Answer().Status
                     : code == 3                    ? htInternalServerError
                     : page.Answer().Status == htOK ? htNotFound
                                                    : page.Answer().Status;
    picture.type = page.Answer().ContentType;
    if (code == 1 && page.Answer().Stream) {
      page.Answer().Stream->SetPosition(0);
      picture.bytes = page.Answer().Stream->ReadRest();
    }
    return picture;
  }

  // The stored values of a frame's picture, from the raw answer: a header
  // of the length its first four bytes give, then a 16-bit word a pixel.
  std::vector<int> PictureValues(const std::string& sop, int frame) {
    const TPicture raw = Picture(sop, "image/raw", frame);
    EXPECT_EQ(raw.status, htOK) << "raw picture of frame " << frame;
    std::vector<int> values;
    if (raw.bytes.size() < 4) return values;
    std::uint32_t length = 0;
    std::memcpy(&length, raw.bytes.data(), 4);
    for (std::size_t i = length; i + 1 < raw.bytes.size(); i += 2)
      values.push_back(static_cast<std::uint8_t>(raw.bytes[i]) | static_cast<std::uint8_t>(raw.bytes[i + 1])
                                                                     << 8);
    return values;
  }

  // The stored values of frame `frame` (0-based) of an unsigned integer
  // layout of 8 bits or fewer.
  static std::vector<int> FrameValues(const TLayout& layout, int frame) {
    const std::string bytes = ExpectedFrame(layout, frame);
    std::vector<int> values;
    const int pixels = layout.rows * layout.columns;
    for (int i = 0; i < pixels; ++i) {
      const int first = i * layout.bitsAllocated;
      values.push_back(
          (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(first / 8)]) >> (first % 8)) &
          ((1 << layout.bitsAllocated) - 1));
    }
    return values;
  }

  testsupport::TTempDir dir_;
  resttest::TRESTTest rest_;
  TStorageControler storage_;
  TDataCache cache_;
  std::unique_ptr<TSessionInfo> session_;
  TLayout dose_, bits_, float_, map_, double_, iconic_, short_;
  std::string icon_;
};

TEST_F(PixelLayouts, EveryFrameIsItsOwnBitsAndPixelDataStartWithTheFirst) {
  for (const TLayout* layout : {&dose_, &bits_, &float_, &map_, &double_, &iconic_}) {
    SCOPED_TRACE(layout->sop);
    for (int frame = 1; frame <= layout->frames; ++frame) {
      SCOPED_TRACE(frame);
      const resttest::TReply reply = Frame(*layout, frame);
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(OnePart(reply.body), ExpectedFrame(*layout, frame - 1));
    }
    EXPECT_EQ(Frame(*layout, layout->frames + 1).status, 500);
  }
  // The bulk data of Pixel Data are its first frame.
  for (const TLayout* layout : {&dose_, &bits_}) {
    const resttest::TReply bulk = Get("/instances/" + layout->sop + "/bulkdata/" + layout->sop + "/7FE00010");
    ASSERT_EQ(bulk.status, 200);
    EXPECT_EQ(bulk.body, ExpectedFrame(*layout, 0)) << layout->sop;
  }
}

TEST_F(PixelLayouts, AValueInsideAnItemHasAnAddressThatAnswersIt) {
  const resttest::TReply metadata = Get("/instances/" + kIcon + "/metadata");
  ASSERT_EQ(metadata.status, 200);
  const nlohmann::json objects = nlohmann::json::parse(metadata.body, nullptr, false);
  ASSERT_TRUE(objects.is_array());
  ASSERT_EQ(objects.size(), 1u);
  const nlohmann::json& object = objects[0];
  const std::string main = object["7FE00010"].value("BulkDataURI", "");
  const std::string inItem = object["00880200"]["Value"][0]["7FE00010"].value("BulkDataURI", "");
  EXPECT_EQ(main, "bulkdata/" + kIcon + "/7FE00010");
  EXPECT_EQ(inItem, "bulkdata/" + kIcon + "/00880200/0/7FE00010");

  struct TCase {
    const char* name;
    std::string uri;
    int status;
    std::string body;
  };
  const TCase cases[] = {
      {"the main pixel data", main, 200, iconic_.value},
      {"the icon's pixel data", inItem, 200, icon_},
      {"an item that is not there", "bulkdata/" + kIcon + "/00880200/1/7FE00010", 500, ""},
      {"a path that ends in an item", "bulkdata/" + kIcon + "/00880200/0", 500, ""},
      {"a step into no sequence", "bulkdata/" + kIcon + "/00100010/0/7FE00010", 500, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const resttest::TReply reply = Get("/instances/" + kIcon + "/" + c.uri);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(PixelLayouts, PicturesAreDrawnFromTheFramesOwnBitsOrRefused) {
  // 1-bit frames 2 and 3 begin inside a byte.
  for (int frame = 1; frame <= bits_.frames; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(PictureValues(kBits, frame), FrameValues(bits_, frame - 1));
    EXPECT_EQ(Picture(kBits, "image/png", frame).status, htOK);
  }
  // Pixels this renderer does not draw are refused, never sent black.
  for (const std::string& sop : {kFloat, kMap, kDouble, kDose}) {
    SCOPED_TRACE(sop);
    const TPicture jpeg = Picture(sop, "image/jpeg", 1);
    EXPECT_NE(jpeg.status, htOK);
    EXPECT_TRUE(jpeg.bytes.empty());
  }
}

TEST_F(PixelLayouts, AFrameTheStoredBytesDoNotHoldFailsAlone) {
  struct TStep {
    const char* name;
    int frame;
    bool held;
  };
  // Frames 3 (half there) and 4 (none) are asked between reads of 1 and
  // 2, which stay right: the failure is neither shared nor kept.
  const TStep steps[] = {{"first", 1, true},         {"missing", 4, false}, {"first again", 1, true},
                         {"second", 2, true},        {"half", 3, false},    {"second again", 2, true},
                         {"missing again", 4, false}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.name);
    const resttest::TReply reply = Frame(short_, step.frame);
    const TPicture jpeg = Picture(kShort, "image/jpeg", step.frame);
    if (!step.held) {
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(jpeg.status, htInternalServerError);
      EXPECT_TRUE(jpeg.bytes.empty());
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(OnePart(reply.body), ExpectedFrame(short_, step.frame - 1));
    EXPECT_EQ(jpeg.status, htOK);
    EXPECT_EQ(jpeg.type, "image/jpeg");
    EXPECT_EQ(PictureValues(kShort, step.frame), FrameValues(short_, step.frame - 1));
  }
}

}  // namespace
