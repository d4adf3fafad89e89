#pragma once

// A C-MOVE of a large multi-frame object: the file goes out from the store
// as a stream, so the process's memory stays nearly flat while it is sent.
// The test suite moves a 256 MiB object (LargeMoveTest), the bench program
// bench_move_large one of a gigabyte.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>

#include "ServiceTestSupport.h"
#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/TempDir.h"

namespace largemove {

using controltest::Shell;
using servicetest::TServiceFixture;

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.66.1";
constexpr std::int64_t kMiB = 1024 * 1024;

// Writes a Part 10 multi-frame object whose pixel data are FRAMES frames of
// 1 MiB of zeros (a sparse file: the disk holds only the header).
constexpr const char* kWriter = R"PY(
import sys
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
path, study, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
ds = Dataset()
ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7.3'
ds.SOPInstanceUID = study + '.1.1'
ds.StudyInstanceUID = study
ds.SeriesInstanceUID = study + '.1'
ds.PatientName = 'LARGE^ONE'
ds.PatientID = 'BIG1'
ds.Modality = 'OT'
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = 'MONOCHROME2'
ds.NumberOfFrames = frames
ds.Rows = 512
ds.Columns = 1024
ds.BitsAllocated = 16
ds.BitsStored = 16
ds.HighBit = 15
ds.PixelRepresentation = 0
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = ds.SOPClassUID
meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
meta.TransferSyntaxUID = '1.2.840.10008.1.2.1'
ds.file_meta = meta
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.save_as(path, write_like_original=False)
size = frames * 512 * 1024 * 2
with open(path, 'r+b') as f:
    f.seek(0, 2)
    f.write(b'\xe0\x7f\x10\x00OW\x00\x00' + size.to_bytes(4, 'little'))
    f.truncate(f.tell() + size)
)PY";

// A field of /proc/self/status in kB.
inline std::int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

inline int LastCounter(const std::string& out, const std::string& name) {
  const std::regex pattern(name + " Suboperations +: ([0-9]+)");
  int value = -1;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it) {
    value = std::stoi((*it)[1]);
  }
  return value;
}

// Stores an object of `frames` frames of 1 MiB through the archive and
// moves it to a storescp with one sending thread and with four: the move
// completes, and the process's resident peak grows by less than 100 MiB
// while it runs, which an object of more than that shows is never loaded
// whole.
inline void MoveWithoutLoading(int frames) {
  TServiceFixture fx;
  const std::string input = fx.Dir() + "large.dcm";
  testsupport::WriteFile(fx.Dir() + "writer.py", kWriter);
  const controltest::TRun written = Shell("/usr/bin/python3 " + fx.Dir() + "writer.py " + input + " " +
                                          std::string(kStudy) + " " + std::to_string(frames));
  ASSERT_EQ(written.status, 0) << written.output;
  const controltest::TRun store = fx.StoreSCU("SCU", "ARCHIVE", "", {input});
  ASSERT_EQ(store.status, 0) << store.output;

  // The destination listens before its row names its port.
  int port = 0;
  auto scp = testsupport::StartListeningPeer(
      port, [](int p) { return "storescp --ignore -aet DEST " + std::to_string(p); },
      fx.Dir() + "storescp.log");
  ASSERT_TRUE(scp) << testsupport::ReadFile(fx.Dir() + "storescp.log");
  ASSERT_TRUE(fx.AddDestination("DEST", port));

  // One store client, and the pool of parallel sending.
  for (const std::string threads : {"1", "4"}) {
    SCOPED_TRACE("maxsendthreads " + threads);
    fx.SetNodeOption("maxsendthreads", threads);
    // The peak resident size starts again from the present one.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) GTEST_SKIP() << "The peak resident size cannot be reset here.";
    const std::int64_t before = StatusKiB("VmRSS");
    const std::string out =
        fx.Tool("movescu",
                std::string("-d -S -aem DEST -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=") + kStudy)
            .output;
    const std::int64_t peak = StatusKiB("VmHWM");
    EXPECT_EQ(LastCounter(out, "Completed"), 1) << out;
    EXPECT_EQ(LastCounter(out, "Failed"), 0) << out;
    ASSERT_GT(before, 0);
    EXPECT_LT((peak - before) * 1024, 100 * kMiB) << "before " << before << " kB, peak " << peak << " kB";
  }
}

}  // namespace largemove
