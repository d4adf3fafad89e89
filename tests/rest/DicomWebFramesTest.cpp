// DICOMweb metadata and frames of multi-frame objects stored through the
// storing path: metadata of a large one read no pixel bytes, and a frame is the asked
// frame's bytes of the stored file, first and last; a frame past the last
// is refused. (Frames of encapsulated pixel data, which the archive takes
// in its video syntaxes only, are read fragment by fragment in the same
// way; the data tests show that.)
#include <gtest/gtest.h>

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

namespace {

const std::string kStudy = "1.2.826.0.1.3680043.2.1125.131.1";
const std::string kSeries = kStudy + ".1";
const std::string kNative = kSeries + ".1";
const std::string kOther = kSeries + ".2";
// Pixel data of 5 MiB stay in the file; those of the second object (two
// frames, 1 MiB) are read with its attributes.
constexpr int kFrames = 10;
constexpr int kRows = 512;
constexpr int kColumns = 512;
constexpr std::size_t kFrameSize = kRows * kColumns * 2;
const std::string kEightBit = kSeries + ".3";

// A multi-frame object of the series; its frames as they are stored.
struct TStoredObject {
  std::string file;
  std::vector<std::string> frames;
};

TStoredObject MultiFrame(const std::string& sop, int frames, int bits = 16) {
  const std::size_t frameSize = kRows * kColumns * static_cast<std::size_t>(bits / 8);
  TFileDicomDataset dataset;
  const std::string sopClass = "1.2.840.10008.5.1.4.1.1.12.1";
  dataset.AddNewElement(tags::SOPClassUID)->AddString(sopClass);
  dataset.AddNewElement(tags::SOPInstanceUID)->AddString(sop);
  dataset.AddNewElement(tags::PatientName)->AddString("FRAMES^MANY");
  dataset.AddNewElement(tags::PatientID)->AddString("MF131");
  dataset.AddNewElement(tags::StudyInstanceUID)->AddString(kStudy);
  dataset.AddNewElement(tags::SeriesInstanceUID)->AddString(kSeries);
  dataset.AddNewElement(0x00080060)->AddString("XA");
  dataset.AddNewElement(0x00280002)->AddInteger(1);
  dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
  dataset.AddNewElement(0x00280008)->AddInteger(frames);
  dataset.AddNewElement(0x00280010)->AddInteger(kRows);
  dataset.AddNewElement(0x00280011)->AddInteger(kColumns);
  dataset.AddNewElement(0x00280100)->AddInteger(bits);
  dataset.AddNewElement(0x00280101)->AddInteger(bits);
  dataset.AddNewElement(0x00280102)->AddInteger(bits - 1);
  dataset.AddNewElement(0x00280103)->AddInteger(0);
  TDataElement* pixels = dataset.AddNewElement(tags::PixelData);
  pixels->SetValueRep(bits == 8 ? VR_OB : VR_OW);
  TStoredObject object;
  std::string value(frameSize * frames, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 5 + i / frameSize);
  pixels->AddFrame({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  for (int f = 0; f < frames; ++f) object.frames.push_back(value.substr(f * frameSize, frameSize));
  TMemoryStream stream;
  dataset.SaveFileToStreamAs(stream, sopClass, sop, TExplicitVRLittleEndian);
  stream.SetPosition(0);
  object.file = stream.ReadRest();
  return object;
}

// The parts of a multipart answer, by the boundary its content type names;
// nothing when the answer is not framed by it.
std::vector<std::string> Parts(const std::string& body, const std::string& contentType) {
  const std::size_t at = contentType.find("boundary=");
  if (at == std::string::npos) return {};
  const std::string delimiter = "--" + contentType.substr(at + 9);
  std::vector<std::string> parts;
  std::size_t next = body.find(delimiter);
  if (next != 0) return {};
  for (;;) {
    const std::size_t headEnd = body.find("\r\n\r\n", next);
    const std::size_t end = body.find("\r\n" + delimiter, next + delimiter.size());
    if (headEnd == std::string::npos || end == std::string::npos || end < headEnd + 4) return {};
    parts.push_back(body.substr(headEnd + 4, end - headEnd - 4));
    next = end + 2;
    if (body.compare(next + delimiter.size(), std::string::npos, "--") == 0) return parts;
  }
}

// The part of a multipart answer of one part.
std::string OnePart(const std::string& body) {
  const std::size_t start = body.find("\r\n\r\n");
  const std::size_t end = body.rfind("\r\n--");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "<no part>";
  return body.substr(start + 4, end - start - 4);
}

class DicomWebFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateGlobalAccessLog(); }
  static void TearDownTestSuite() { DestroyGlobalAccessLog(); }

  void SetUp() override {
    CreateDicomRegistries();
    rest_.UseDiskStore(dir_.Path() + "prim/", storage_, cache_);
    native_ = MultiFrame(kNative, kFrames);
    other_ = MultiFrame(kOther, 2);
    eightBit_ = MultiFrame(kEightBit, 3, 8);
    for (const TStoredObject* object : {&native_, &other_, &eightBit_}) {
      TMemoryStream file(object->file);
      TSaveDicomData save(rest_.DB(), storage_);
      const TStoreResult result = save.SaveDicomFileData(file, "MOD");
      ASSERT_EQ(result.outcome, TStoreOutcome::kStored) << std::hex << result.offendingTag;
    }
    session_ = rest_.MakeSession({"web_access", "pacs_fullread"});
  }
  void TearDown() override { SetGlobalDataCache(nullptr); }

  resttest::TReply Get(const std::string& path) {
    return rest_.Send({"GET", "json/pacs/rs/studies/" + kStudy + "/series/" + kSeries + path},
                      session_.get());
  }

  testsupport::TTempDir dir_;
  resttest::TRESTTest rest_;
  TStorageControler storage_;
  TDataCache cache_;
  std::unique_ptr<TSessionInfo> session_;
  TStoredObject native_;
  TStoredObject other_;
  TStoredObject eightBit_;
};

TEST_F(DicomWebFrames, MetadataReadNoPixelsAndFramesAreTheirOwnBytes) {
  const resttest::TReply metadata = Get("/metadata");
  ASSERT_EQ(metadata.status, 200) << metadata.body;
  const nlohmann::json objects = nlohmann::json::parse(metadata.body, nullptr, false);
  ASSERT_TRUE(objects.is_array());
  ASSERT_EQ(objects.size(), 3u);
  for (const auto& object : objects) {
    ASSERT_TRUE(object.contains("7FE00010"));
    EXPECT_TRUE(object["7FE00010"].contains("BulkDataURI"));
  }
  EXPECT_EQ(cache_.Count(), 3u);
  EXPECT_LT(cache_.GetTotalSize(), static_cast<std::int64_t>(kFrameSize * kFrames / 2))
      << "the large object is cached with its attributes, not its pixel data";

  struct TCase {
    const char* name;
    const TStoredObject& object;
    std::string sop;
    int frame;
    bool answered;
  };
  const TCase cases[] = {
      {"native first", native_, kNative, 1, true},
      {"native last", native_, kNative, kFrames, true},
      {"native third", native_, kNative, 3, true},
      {"native past the last", native_, kNative, kFrames + 1, false},
      {"two frames, last", other_, kOther, 2, true},
      {"two frames, past the last", other_, kOther, 3, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const resttest::TReply frame = Get("/instances/" + c.sop + "/frames/" + std::to_string(c.frame));
    if (!c.answered) {
      EXPECT_EQ(frame.status, 500);
      continue;
    }
    ASSERT_EQ(frame.status, 200);
    EXPECT_EQ(frame.contentType.rfind("multipart/related", 0), 0u) << frame.contentType;
    EXPECT_EQ(OnePart(frame.body), c.object.frames[static_cast<std::size_t>(c.frame - 1)]);
  }
}

// A frame list is one answer with a part per frame, in the order asked;
// one frame past the last refuses the whole list, as it does alone.
TEST_F(DicomWebFrames, FrameListsAnswerOnePartPerFrameInTheOrderAsked) {
  struct TCase {
    const char* name;
    const TStoredObject& object;
    std::string sop;
    std::string list;
    std::vector<int> frames;  // empty: refused
  };
  const TCase cases[] = {
      {"16-bit, two of ten", native_, kNative, "1,3", {1, 3}},
      {"16-bit, backwards and again", native_, kNative, "10,2,10", {10, 2, 10}},
      {"16-bit, one past the last", native_, kNative, "1,11", {}},
      {"8-bit, every frame", eightBit_, kEightBit, "1,2,3", {1, 2, 3}},
      {"8-bit, last and first", eightBit_, kEightBit, "3,1", {3, 1}},
      {"8-bit, one alone", eightBit_, kEightBit, "2", {2}},
      {"8-bit, one past the last", eightBit_, kEightBit, "2,4", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const resttest::TReply reply = Get("/instances/" + c.sop + "/frames/" + c.list);
    if (c.frames.empty()) {
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.body, "");
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType.rfind("multipart/related", 0), 0u) << reply.contentType;
    const std::vector<std::string> parts = Parts(reply.body, reply.contentType);
    ASSERT_EQ(parts.size(), c.frames.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(parts[i] == c.object.frames[static_cast<std::size_t>(c.frames[i] - 1)])
          << "part " << i << " is not frame " << c.frames[i];
    }
  }
}

}  // namespace
