/*
 * Checks the FFmpeg and VLC converters and the readers of single frames on two levels. Argument
 * lists and the choice of converter are compared as plain values, without running a program;
 * conversions run the real programs on small clips and are judged by ffprobe, by identify or by a
 * second decode. Tests that convert copy their clip into a temporary folder first, so their
 * results stay apart from the fixture folder that the whole process shares. Shell scripts that
 * only sleep take the place of the programs where time-outs are tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "VideoFixtures.h"
#include "imaging/FFMPEGVideoConverter.h"
#include "imaging/VLCVideoConverter.h"
#include "imaging/VideoConverter.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using TArgs = std::vector<std::string>;

TEST(VideoConverter, CommandLines) {
  struct TCase {
    std::string name;
    TArgs actual;
    TArgs expected;
  };
  // The last case shows how a frame is addressed: 57 / 25 gives 2 whole seconds to seek, and the
  // remaining 7 is the frame to select after the seek. The backslash keeps FFmpeg's filter parser
  // from taking the comma as the end of the filter. For VLC the output path is split into scene
  // path and prefix, and its "mp4" is really muxed as a transport stream (mux=ts).
  const TCase cases[] = {
      {"ffmpeg thumbnail",
       TFFMPEGVideoConverter::ThumbnailArguments("/t/video.mpg", "/t/preview.jpeg", 320),
       {"-nostdin", "-y", "-i", "/t/video.mpg", "-frames:v", "1", "-filter:v", "scale=320:-1",
        "/t/preview.jpeg"}},
      {"ffmpeg mp4",
       TFFMPEGVideoConverter::MP4Arguments("/t/video.mpg", "/t/video.mp4"),
       {"-nostdin", "-y", "-i", "/t/video.mpg", "-c:v", "libx264", "-crf", "23", "-preset", "medium", "-c:a",
        "aac", "-b:a", "128k", "/t/video.mp4"}},
      {"ffmpeg pictures, folder without delimiter",
       TFFMPEGVideoConverter::ImagesToVideoArguments("/t/pictures", "/t/video.mp4"),
       {"-nostdin", "-y", "-framerate", "25", "-i", "/t/pictures/image%04d.jpg", "-c:v", "libx264",
        "-pix_fmt", "yuv420p", "/t/video.mp4"}},
      {"ffmpeg raw",
       TFFMPEGVideoConverter::RawArguments("/t/work/", "/t/video.mpg"),
       {"-nostdin", "-y", "-i", "/t/video.mpg", "-f", "rawvideo", "-pix_fmt", "rgb24", "/t/work/video.raw"}},
      {"vlc thumbnail",
       TVLCVideoConverter::ThumbnailArguments("/t/video.mpg", "/t/preview.jpeg", 128),
       {"/t/video.mpg", "-I", "dummy", "--rate=1", "--vout=dummy", "--no-audio", "--stop-time=1",
        "--scene-format=jpeg", "--scene-prefix=preview", "--scene-replace", "--scene-ratio=1",
        "--scene-width=128", "--video-filter=scene", "--scene-path=/t", "vlc://quit"}},
      {"vlc mp4",
       TVLCVideoConverter::MP4Arguments("/t/video.mpg", "/t/video.mp4"),
       {"-v", "-I", "dummy", "--sout",
        "#transcode{vcodec=h264,vb=1024,acodec=mpga}:standard{access=file,mux=ts,dst=/t/video.mp4}",
        "/t/video.mpg", "vlc://quit"}},
      {"frame 57 at 25 per second",
       TFFmpegFrameReader("/t/v.mp4", 4, 4, 25).FrameArguments(57),
       {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-ss", "2", "-i", "/t/v.mp4", "-vf",
        "select=eq(n\\,7)", "-vframes", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(VideoConverter, SettingChoosesTheConverter) {
  struct TCase {
    std::string setting;
    bool vlc;
    std::string executable;
  };
  // A lower-case "vlc" anywhere in the path chooses VLC, even in a folder name as in
  // /opt/myvlc/run. The comparison minds the case, so VLC.EXE goes to the FFmpeg converter, as
  // does everything else. Only the empty setting is replaced, by "ffmpeg".
  const TCase cases[] = {
      {"", false, "ffmpeg"},
      {"/usr/bin/vlc", true, "/usr/bin/vlc"},
      {"/opt/myvlc/run", true, "/opt/myvlc/run"},
      {"C:/Programs/VLC.EXE", false, "C:/Programs/VLC.EXE"},
      {"/usr/bin/ffmpeg", false, "/usr/bin/ffmpeg"},
  };
  for (const TCase& c : cases) {
    const auto converter = CreateVideoConverter(c.setting);
    EXPECT_EQ(dynamic_cast<TVLCVideoConverter*>(converter.get()) != nullptr, c.vlc) << c.setting;
    EXPECT_EQ(converter->Executable(), c.executable) << c.setting;
    // Code that needs FFmpeg itself can't use the VLC path, so it gets the bare name "ffmpeg"
    // then, and also when there is no converter at all.
    EXPECT_EQ(FFmpegExecutableFor(converter.get()), c.vlc ? "ffmpeg" : c.executable) << c.setting;
  }
  EXPECT_EQ(FFmpegExecutableFor(nullptr), "ffmpeg");
}

TEST(VideoConverter, VLCLacksPicturesAndFrames) {
  TVLCVideoConverter vlc("/usr/bin/vlc");
  // Starts with a dummy frame, so the last check proves that a failing GetFrames empties the list
  // instead of leaving old frames in it.
  std::vector<TBytes> frames{TBytes(3)};
  EXPECT_FALSE(vlc.ImagesToVideo("/nonexistent", "/nonexistent/v.mp4"));
  EXPECT_TRUE(vlc.GetFrame("/nonexistent/v.mp4", 4, 4, 25, 0).empty());
  EXPECT_FALSE(vlc.GetFrames("/nonexistent/v.mp4", 4, 4, 25, 0, frames, 25));
  EXPECT_TRUE(frames.empty());
}

// Format and width of a picture file: ImageMagick's identify where it is
// installed, else ffprobe ("JPEG 320" either way).
std::string FormatAndWidth(const std::string& file) {
  // The shell's "command -v" succeeds only when the program is on the PATH.
  if (testsupport::Shell("command -v identify").status == 0)
    return videotest::Output({"identify", "-format", "%m %w", file});
  // For a JPEG this prints "mjpeg,320" and a newline.
  const std::string probe = videotest::Output(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0", file});
  const auto comma = probe.find(',');
  // Anything unexpected is answered as it is, so that the failed comparison shows ffprobe's own
  // text. The test for the comma also covers a bare "mjpeg", where the cut below would have no
  // start.
  if (probe.substr(0, comma) != "mjpeg" || comma == std::string::npos) return probe;
  // In "mjpeg,320\n" the comma is at 5 and the newline at 9, so three characters are taken.
  // Without a newline the length becomes huge and substr stops at the end of the text.
  return "JPEG " + probe.substr(comma + 1, probe.find('\n') - comma - 1);
}

class FFmpegConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two fixtures are asked for at once: the clip, and the pictures that ImagesToVideo joins.
    fixtures_ = videotest::Fixtures("small images");
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // work with paths that lack their folder.
    ASSERT_FALSE(fixtures_.empty());
    input_ = work_.Path() + "video.mpg";
    // The bare H.264 stream gets an .mpg name; FFmpeg goes by the content when it opens the file.
    std::filesystem::copy_file(fixtures_ + "v320.h264", input_);
  }
  std::string fixtures_;
  // GoogleTest builds a new fixture object for each test, so every test has a work folder of its
  // own and the file names in it can't clash.
  testsupport::TTempDir work_;
  std::string input_;
  TFFMPEGVideoConverter converter_{"ffmpeg"};
};

TEST_F(FFmpegConverter, ThumbnailIsAJpegOfTheWidthAskedFor) {
  const std::string out = work_.Path() + "preview.jpeg";
  auto picture = converter_.CreateThumbnail(input_, out, 160);
  ASSERT_NE(picture, nullptr);
  // The stream must come back rewound, ready for a caller that reads from the current position.
  EXPECT_EQ(picture->GetPosition(), 0);
  EXPECT_FALSE(std::filesystem::exists(out)) << "the picture file is removed once read";
  const std::string copy = work_.Path() + "copy.jpeg";
  // The unnamed stream is destroyed at the end of the statement, so the copy is flushed and closed
  // before another program looks at it.
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture->Bytes().data()), picture->GetSize());
  EXPECT_EQ(FormatAndWidth(copy), "JPEG 160");

  // The same output path is used again with another width, so a picture left from the first run
  // can't satisfy the check.
  picture = converter_.CreateThumbnail(input_, out, 320);
  ASSERT_NE(picture, nullptr);
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture->Bytes().data()), picture->GetSize());
  EXPECT_EQ(FormatAndWidth(copy), "JPEG 320");

  EXPECT_EQ(converter_.CreateThumbnail(work_.Path() + "missing.mpg", out, 320), nullptr);
}

TEST_F(FFmpegConverter, ConvertsToMP4AndJoinsPictures) {
  const std::string mp4 = work_.Path() + "video.mp4";
  ASSERT_TRUE(converter_.ConvertToMP4(input_, mp4));
  // The writer options drop section names and keys, leaving only the values: first the codec, then
  // FFmpeg's name for its MP4 family of containers.
  EXPECT_EQ(videotest::Output({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name:format=format_name", "-of", "default=nw=1:nk=1", mp4}),
            "h264\nmov,mp4,m4a,3gp,3g2,mj2\n");

  // The folder is given without its trailing delimiter.
  const std::string joined = work_.Path() + "joined.mp4";
  ASSERT_TRUE(converter_.ImagesToVideo(fixtures_ + "images", joined));
  // With -count_frames ffprobe decodes the stream and counts what it really gets. 25 pictures at
  // 25 per second must last one second.
  EXPECT_EQ(videotest::Output({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=codec_name,nb_read_frames:format=duration", "-of", "default=nw=1:nk=1",
                               joined}),
            "h264\n25\n1.000000\n");

  // A missing input, a missing picture folder and a program that can't be started are all reported
  // as false, not thrown.
  EXPECT_FALSE(converter_.ConvertToMP4(work_.Path() + "missing.mpg", work_.Path() + "none.mp4"));
  EXPECT_FALSE(converter_.ImagesToVideo(work_.Path() + "empty", work_.Path() + "none.mp4"));
  TFFMPEGVideoConverter missing(work_.Path() + "no-such-program");
  EXPECT_FALSE(missing.ConvertToMP4(input_, work_.Path() + "none.mp4"));
}

// The frame readers seek before the input, which needs a container with an
// index: the MP4 the converter makes.
TEST_F(FFmpegConverter, RawFramesAndSingleFrames) {
  const std::string mp4 = work_.Path() + "video.mp4";
  ASSERT_TRUE(converter_.ConvertToMP4(input_, mp4));
  auto raw = converter_.ConvertToRaw(work_.Path(), mp4);
  ASSERT_NE(raw, nullptr);
  // One RGB frame has 230400 bytes. The raw file is simply these frames one after the other, so
  // frame n starts at n * 230400; the 100 frames of the clip make 23040000 bytes.
  const std::int64_t frameSize = 320 * 240 * 3;
  EXPECT_EQ(raw->GetSize(), frameSize * 100);
  EXPECT_FALSE(std::filesystem::exists(work_.Path() + "video.raw"));
  const auto bytes = raw->Bytes();

  // Seeking to second 2 and selecting frame 7 must give the same bytes as the 58th frame of the
  // full decode, at offset 57 * 230400 = 13132800. An error of one frame in the split would show
  // here.
  const TBytes frame = converter_.GetFrame(mp4, 320, 240, 25, 57);
  ASSERT_EQ(frame.size(), static_cast<std::size_t>(frameSize));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + 57 * frameSize));

  std::vector<TBytes> second;
  // At 25 frames per second one call delivers 25 frames, starting with frame 0 here, so entry 3 is
  // frame 3 of the raw data.
  ASSERT_TRUE(converter_.GetFrames(mp4, 320, 240, 25, 0, second, 0));
  ASSERT_EQ(second.size(), 25u);
  EXPECT_TRUE(std::equal(second[3].begin(), second[3].end(), bytes.begin() + 3 * frameSize));
  EXPECT_TRUE(converter_.GetFrame(mp4, 320, 240, 25, 5000).empty());
  // A width of 0 is refused, and the 25 frames from the call before must be gone afterwards.
  EXPECT_FALSE(converter_.GetFrames(mp4, 0, 240, 25, 0, second, 0));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(converter_.ConvertToRaw(work_.Path(), work_.Path() + "missing.mp4"), nullptr);
}

TEST(VLCConverter, ThumbnailBesideTheInputAndTransportStream) {
  TVLCVideoConverter vlc("/usr/bin/vlc");
  if (!vlc.Runs()) GTEST_SKIP() << "VLC cannot run here (neither as this user nor as nobody)";
  const std::string fixtures = videotest::Fixtures("small");
  ASSERT_FALSE(fixtures.empty());
  testsupport::TTempDir work;
  // VLC picks its demultiplexer by the extension.
  const std::string input = work.Path() + "video.h264";
  std::filesystem::copy_file(fixtures + "v320.h264", input);

  auto picture = vlc.CreateThumbnail(input, work.Path() + "preview.jpeg", 160);
  ASSERT_NE(picture, nullptr);
  // Only a rough check that there is picture data; the width isn't verified for VLC.
  EXPECT_GT(picture->GetSize(), 100);
  EXPECT_FALSE(std::filesystem::exists(work.Path() + "preview.jpeg"));
  // Elsewhere than beside the input, or another extension: VLC's picture
  // is not where the caller looks.
  EXPECT_EQ(vlc.CreateThumbnail(input, work.Path() + "preview.jpg", 160), nullptr);

  const std::string out = work.Path() + "video.mp4";
  ASSERT_TRUE(vlc.ConvertToMP4(input, out));
  // ffprobe lists a transport stream's video once per program and once
  // on its own.
  const std::string probe =
      videotest::Output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name:format=format_name", "-of", "default=nw=1:nk=1", out});
  // Because the middle part may repeat, only the first line (the codec) and the last one (the
  // container) are checked. The container is a transport stream although the file is named .mp4.
  EXPECT_TRUE(probe.starts_with("h264\n") && probe.ends_with("\nmpegts\n")) << probe;
  // The work folder is this user's again.
  struct stat info {};
  // VLC may have run as the user nobody, so the owner of the folder is compared with the effective
  // user of this process.
  ASSERT_EQ(::stat(work.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// A converter whose program never ends fails at its time-out, and nothing
// of the program's process group is left.
TEST(VideoConverter, HungProgramIsKilledWithItsGroup) {
  testsupport::TTempDir work;
  const std::string script = work.Path() + "hang.sh";
  const std::string pidFile = work.Path() + "pid";
  // The script notes its process id, then leaves one sleep in the background and waits on another.
  // Killing just the shell would therefore leave processes behind, which is what the group check
  // looks for.
  std::ofstream(script) << "#!/bin/sh\necho $$ > " << pidFile << "\nsleep 1000 &\nsleep 1000\n";
  ::chmod(script.c_str(), 0755);
  TFFMPEGVideoConverter converter(script);
  // Both time-outs are shortened, so the test needn't know which of them ends the run.
  converter.SetTimeouts(300ms, 300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(converter.ConvertToMP4(work.Path() + "in.mpg", work.Path() + "out.mp4"));
  // 20 seconds is a wide margin over the 300 ms time-out for a busy machine, yet far below the
  // 1000 seconds the script would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string pid = testsupport::ReadFile(pidFile);
  // Fatal, because an empty id would turn the group query below into a different one.
  ASSERT_FALSE(pid.empty());
  const std::string group = pid.substr(0, pid.find('\n'));
  // The shell's process id serves as group id because the program is expected to lead its own
  // group. pgrep ends with 1 when nothing matches; its error codes are higher and don't count as
  // success. Polling gives killed processes time to disappear from the process table.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Shell("pgrep -g " + group).status == 1; },
                                     std::chrono::seconds(30), testsupport::kProgramPoll))
      << testsupport::Shell("ps -o pid,pgid,stat,cmd -g " + group).output;

  // The same script ignores its arguments, so it can hang in the place of VLC too.
  TVLCVideoConverter vlc(script);
  vlc.SetTimeouts(300ms, 300ms);
  EXPECT_EQ(vlc.CreateThumbnail(work.Path() + "in.mpg", work.Path() + "in.jpeg", 64), nullptr);
}

class StreamReader : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  void SetUp() override {
    // 200 frames at 320x240: each frame is still several pipe buffers
    // long; bench_video_large reads a 1080p stream through the cache.
    fixtures_ = videotest::Fixtures("claimed");
    ASSERT_FALSE(fixtures_.empty());
    // The cache hands the reader the object's bare stream under an .mp4 name.
    video_ = work_.Path() + "stream.mp4";
    std::filesystem::copy_file(fixtures_ + "v320c.h264", video_);
  }
  std::string fixtures_;
  testsupport::TTempDir work_;
  std::string video_;
};

TEST_F(StreamReader, KeepsAWindowAndRestartsForFarFrames) {
  TFFmpegStreamReader reader(video_, kWidth, kHeight, 25);
  TBytes frame;
  // The state expected after a request: whether the frame was found, how often FFmpeg has been
  // started so far, and the first and last frame held.
  struct TStep {
    int index;
    bool found;
    int starts;
    int first;
    int last;
  };
  // The steps build on each other, since each one meets the window left by the step before. 10..59
  // is a capacity of 50 frames. Frame 60 moves the window to 60 - 25 = 35 and 60 + 25 = 85. A
  // restart for 150 begins at 150 - 4 = 146 and loads 50 frames, up to 195; for frame 0 there is
  // nothing before it to start from.
  const TStep steps[] = {
      {10, true, 1, 10, 59},      // the first request loads a capacity's worth
      {59, true, 1, 10, 59},      // a hit
      {60, true, 1, 35, 85},      // near miss: 25 behind, 25 ahead
      {70, true, 1, 35, 85},      // a hit
      {200, false, 2, 196, 199},  // far: restarts four frames before; past the end
      {150, true, 3, 146, 195},   // behind the window: restarts
      {0, true, 4, 0, 49},        // back to the start
  };
  for (const TStep& s : steps) {
    EXPECT_EQ(reader.GetFrame(s.index, frame), s.found) << s.index;
    EXPECT_EQ(reader.Starts(), s.starts) << s.index;
    EXPECT_EQ(reader.FirstCached(), s.first) << s.index;
    EXPECT_EQ(reader.LastCached(), s.last) << s.index;
    // One more than the capacity is allowed, because 25 frames behind, the frame itself and 25
    // ahead make 51, as in 35..85.
    EXPECT_LE(reader.CachedCount(), static_cast<std::size_t>(reader.Capacity() + 1)) << s.index;
  }
}

TEST_F(StreamReader, FramesEqualFFmpegsOwn) {
  TFFmpegStreamReader reader(video_, kWidth, kHeight, 25);
  // Picks the first frame, one close enough to be served without a restart, one far ahead, and the
  // last frame of the clip.
  for (int index : {0, 33, 150, 199}) {
    TBytes frame;
    ASSERT_TRUE(reader.GetFrame(index, frame)) << index;
    const TBytes expected = videotest::ReferenceFrame(video_, index);
    // The reference is empty when its FFmpeg run fails, so its size is checked before the two are
    // compared.
    ASSERT_EQ(expected.size(), std::size_t{kWidth} * kHeight * 3) << index;
    EXPECT_TRUE(frame == expected) << "frame " << index;
  }
}

TEST_F(StreamReader, FailsWithoutAWorkingProgram) {
  TFFmpegStreamReader missing(video_, kWidth, kHeight, 25);
  missing.SetExecutable(work_.Path() + "no-such-program");
  TBytes frame;
  EXPECT_FALSE(missing.GetFrame(3, frame));
  EXPECT_TRUE(frame.empty());

  // Starts normally but never writes a frame, so only the reader's time-out can end the request.
  const std::string script = work_.Path() + "hang.sh";
  std::ofstream(script) << "#!/bin/sh\nsleep 1000\n";
  ::chmod(script.c_str(), 0755);
  TFFmpegStreamReader hung(video_, kWidth, kHeight, 25);
  hung.SetExecutable(script);
  hung.SetTimeout(300ms);
  EXPECT_FALSE(hung.GetFrame(3, frame));
  // A second request starts again rather than waiting on a dead process.
  EXPECT_FALSE(hung.GetFrame(4, frame));
  // Starts that end in failure are counted as well.
  EXPECT_EQ(hung.Starts(), 2);

  // Here the program does run but can't open its input, and what it reports must be available to
  // the caller.
  TFFmpegStreamReader broken(work_.Path() + "missing.mp4", kWidth, kHeight, 25);
  EXPECT_FALSE(broken.GetFrame(0, frame));
  EXPECT_FALSE(broken.ErrorText().empty());
}

}  // namespace
