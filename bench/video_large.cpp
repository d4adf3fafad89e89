// Reads a 1080p video of 200 frames, above 1 GiB by its attributes, through
// the data cache: an MP4 file and an FFmpeg stream reader. Built with the
// tests, run by hand: build/bench/bench_video_large (GoogleTest prints the
// time). The test suite reads a small stream whose attributes claim as much.
#include "DataCacheFixture.h"

namespace {

using namespace datacachetest;

TEST_F(DataCache, LargeVideoThroughAFile) {
  ExpectLargeVideoThroughAFile("large", "v1080.dcm", 1920, 1080, 200, 200);
}

}  // namespace
