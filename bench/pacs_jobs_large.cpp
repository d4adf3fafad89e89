// Downloads a 2.5 GiB archive of the download job through the real server's
// PACS pages: the answer's length needs 64 bits and the file's bytes cannot
// sit in memory. Built with the tests, run by hand:
// build/bench/bench_pacs_jobs_large (GoogleTest prints the time). The test
// suite downloads one of 512 MiB the same way.
#include "PacsJobsProcess.h"

namespace {

using namespace pacsjobs;

TEST_F(PacsJobsProcess, AnArchiveAboveTwoGiBStreamsFromDisk) {
  ExpectArchiveStreamsFromDisk(2560LL * 1024 * 1024);
}

}  // namespace
