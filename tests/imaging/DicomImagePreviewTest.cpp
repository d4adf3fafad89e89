// Preview pictures of stored files: what each kind of object gives, the
// icon path and its size limit, and the video path through a stub and
// through the real FFmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ConverterTestSupport.h"
#include "ImagingTestSupport.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/DicomImagePreview.h"
#include "imaging/VideoConverter.h"
#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using imagingtest::DecodeJpeg;

// One object of make_preview_fixtures.py, written on first use.
std::string PreviewFixture(const std::string& kind) {
  // Static, so the fixtures made for one test are reused by the later ones in the same process.
  // The path is built by plain concatenation, which relies on Path() ending with a separator.
  static testsupport::TTempDir folder;
  const std::string path = folder.Path() + kind + ".dcm";
  if (fs::exists(path)) return path;
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errorsToOutput = true;
  const TChildResult made =
      TChildProcess::Run({"/usr/bin/python3", VR_PREVIEW_FIXTURES, path, kind,
                          "1.2.826.0.1.3680043.2.1125.77.1", "1.2.826.0.1.3680043.2.1125.77.1.1"},
                         std::move(options));
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns a string. The path is returned even when the script failed.
  EXPECT_TRUE(made.Succeeded()) << kind << ": " << made.output;
  return path;
}

// Rewinds before reading, so the result does not depend on where the stream stood, and leaves the
// stream at its end. The pointer must not be null.
std::string View(const std::unique_ptr<TMemoryStream>& stream) {
  std::string bytes(static_cast<std::size_t>(stream->GetSize()), '\0');
  stream->Seek(0, TSeekOrigin::Beginning);
  stream->Read(bytes.data(), bytes.size());
  return bytes;
}

// The file stream lives only for this call, so the returned picture has to stand on its own once
// the source is closed.
std::unique_ptr<TMemoryStream> Preview(const std::string& path, int size,
                                       TVideoConverter* converter = nullptr) {
  TFileStream file(path, TFileMode::OpenRead);
  return TDicomImagePreview::BuildPreview(file, size, nullptr, converter);
}

TEST(DicomImagePreview, EachKindOfObjectGivesItsPictureOrNone) {
  SKIP_WITHOUT_PYDICOM();
  struct Case {
    const char* name;
    const char* kind;
    std::optional<std::pair<int, int>> picture;  // width, height; none: no picture
  };
  // Besides the fitted sizes, the rows pin the icon rule: a 64 pixel icon is not enlarged to the
  // requested 128, while one above the 1024 limit is scaled down, here to 128 x 70. The objects
  // without a picture must give null and not an exception.
  const Case cases[] = {
      {"square image at the preview size", "ct512", std::pair{128, 128}},
      {"wide image fitted, aspect kept", "wide", std::pair{128, 32}},
      {"icon at its own size", "icon64", std::pair{64, 64}},
      {"icon above 1024 at the preview size", "icon2000", std::pair{128, 70}},
      {"structured report", "sr", std::nullopt},
      {"encapsulated PDF", "pdf", std::nullopt},
      {"pixel data far too short", "damaged", std::nullopt},
      {"syntax without codec", "jpeg", std::nullopt},
      {"unknown SOP class", "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = Preview(PreviewFixture(c.kind), 128);
    if (!c.picture) {
      EXPECT_EQ(jpeg, nullptr);
      continue;
    }
    ASSERT_NE(jpeg, nullptr);
    // Checked before View, which seeks by itself and would hide a stream handed back at its end.
    EXPECT_EQ(jpeg->GetPosition(), 0);
    const auto decoded = DecodeJpeg(View(jpeg));
    ASSERT_TRUE(decoded.Ok);
    EXPECT_EQ(decoded.Width, c.picture->first);
    EXPECT_EQ(decoded.Height, c.picture->second);
  }
}

TEST(DicomImagePreview, DamagedFilesGiveNoPicture) {
  SKIP_WITHOUT_PYDICOM();
  const std::string whole = testsupport::ReadFile(PreviewFixture("ct512"));
  // The cuts fall at different depths: 0 is an empty stream, 100 ends inside the 128-byte
  // preamble, 400 ends after the DICM mark, and half the size leaves a longer but incomplete file.
  for (std::size_t keep : {std::size_t{0}, std::size_t{100}, std::size_t{400}, whole.size() / 2}) {
    SCOPED_TRACE(keep);
    TMemoryStream cut(std::string_view(whole).substr(0, keep));
    EXPECT_EQ(TDicomImagePreview::BuildPreview(cut, 128), nullptr);
  }
}

TEST(DicomImagePreview, JpegPreviewOfADatasetUsesTheIconOrFitsTheImage) {
  SKIP_WITHOUT_PYDICOM();
  auto withIcon = imagingtest::ReadFile(PreviewFixture("icon64"));
  auto plain = imagingtest::ReadFile(PreviewFixture("ct512"));
  // The icon keeps its width of 64 although 128 is asked for, while the image without an icon is
  // fitted to the requested 100.
  EXPECT_EQ(DecodeJpeg(View(TDicomImagePreview::BuildJPEGPreview(*withIcon, 128))).Width, 64);
  EXPECT_EQ(DecodeJpeg(View(TDicomImagePreview::BuildJPEGPreview(*plain, 100))).Width, 100);
  TFileDicomDataset empty;
  EXPECT_EQ(TDicomImagePreview::BuildJPEGPreview(empty, 128), nullptr);
}

// Records what the preview hands to the converter and answers a fixed
// picture (or none).
class TStubConverter : public TVideoConverter {
 public:
  explicit TStubConverter(bool answer) : TVideoConverter("stub"), answer_(answer) {}
  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& in, const std::string& out,
                                                 int width) override {
    in_ = in;
    out_ = out;
    width_ = width;
    // Read during the call, because the temporary folder is already gone when the test gets to
    // look at the result.
    video_ = testsupport::ReadFile(in);
    return answer_ ? std::make_unique<TMemoryStream>(std::string_view("thumbnail")) : nullptr;
  }
  bool answer_;
  std::string in_, out_, video_;
  int width_ = 0;
};

TEST(DicomImagePreview, VideoGoesThroughAFreshTemporaryFolderThatIsRemoved) {
  SKIP_WITHOUT_PYDICOM();
  const std::string video = PreviewFixture("video");
  // Both answers are tried because the folder must be removed after a failed thumbnail as well as
  // after a good one.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    TStubConverter stub(answer);
    auto picture = Preview(video, 128, &stub);
    EXPECT_EQ(fs::path(stub.in_).filename(), "video.mpg");
    EXPECT_EQ(fs::path(stub.out_).filename(), "preview.jpeg");
    EXPECT_EQ(fs::path(stub.in_).parent_path(), fs::path(stub.out_).parent_path());
    EXPECT_EQ(stub.width_, 128);
    // The first frame's data: the H.264 stream, which starts with a start
    // code.
    ASSERT_GE(stub.video_.size(), 4u);
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and be empty.
    EXPECT_EQ(stub.video_.substr(0, 3), std::string("\0\0\0", 3));
    EXPECT_FALSE(fs::exists(fs::path(stub.in_).parent_path()));
    if (answer) {
      ASSERT_NE(picture, nullptr);
      // The converter's bytes come back as they are; the preview does not decode or re-encode
      // them.
      EXPECT_EQ(View(picture), "thumbnail");
    } else {
      EXPECT_EQ(picture, nullptr);
    }
  }
}

TEST(DicomImagePreview, VideoThumbnailByFFmpegIsItsFirstFrameAtThePreviewWidth) {
  SKIP_WITHOUT_PYDICOM();
  const std::string video = PreviewFixture("video");
  auto ffmpeg = CreateVideoConverter("/usr/bin/ffmpeg");
  auto picture = Preview(video, 128, ffmpeg.get());
  ASSERT_NE(picture, nullptr);
  const auto decoded = DecodeJpeg(View(picture));
  ASSERT_TRUE(decoded.Ok);
  EXPECT_EQ(decoded.Width, 128);
  // Only the width is requested; the height follows from the aspect of the video, 128 * 3 / 4 =
  // 96.
  EXPECT_EQ(decoded.Height, 96);

  auto missing = CreateVideoConverter("/nonexistent/ffmpeg");
  // A program that cannot be started gives no picture, the same result as a converter that answers
  // null, and no exception reaches the caller.
  EXPECT_EQ(Preview(video, 128, missing.get()), nullptr);
  // An image is rendered whatever the converter.
  EXPECT_NE(Preview(PreviewFixture("ct512"), 128, missing.get()), nullptr);
}

}  // namespace
