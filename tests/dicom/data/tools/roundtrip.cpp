// Reads a dataset and writes it again:
//   roundtrip IN OUT [--in implicit|explicit|big|deflate]
//                    [--ts implicit|explicit|big|deflate] [--lazy] [--leave-out]
// A Part 10 file (a "DICM" after the preamble, or a file that begins with
// its meta information) is written as a Part 10 file with our meta
// information; any other input is a bare dataset and is written bare. --in
// names the syntax of a bare input (and reads the input bare); otherwise it
// is detected from the first element. The output syntax is the input's
// unless --ts names it. The input is read from the file, not loaded whole,
// so --lazy keeps bulk data on disk; --leave-out applies to bare output.
// Exit status 0 for a clean read, 1 when
// the read reported a status (the output is written anyway), 2 for a usage
// or write failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"

namespace {

bool ParseSyntax(const std::string& text, TTransferSyntax& ts) {
  if (text == "implicit")
    ts = TImplicitVRLittleEndian;
  else if (text == "explicit")
    ts = TExplicitVRLittleEndian;
  else if (text == "big")
    ts = TExplicitVRBigEndian;
  else if (text == "deflate")
    ts = TDeflatedExplicitVRLittleEndian;
  else
    return false;
  return true;
}

// True for a file with a preamble and "DICM", or one that begins with a
// group 0002 element.
bool IsPart10(TStream& input) {
  unsigned char head[132] = {};
  const std::size_t read = input.Read(head, sizeof head);
  input.SetPosition(0);
  if (read >= 2 && head[0] == 0x02 && head[1] == 0x00) return true;
  if (read < sizeof head) return false;
  for (int i = 0; i < 4; ++i) {
    if ((head[128 + i] & ~0x20) != static_cast<unsigned char>("DICM"[i])) return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: roundtrip IN OUT [--in implicit|explicit|big|deflate] "
               "[--ts implicit|explicit|big|deflate] [--lazy] [--leave-out]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string in = argv[1];
  std::string out = argv[2];
  TTransferSyntax inTs = TUnkownTS;
  TTransferSyntax outTs = TUnkownTS;
  bool lazy = false;
  bool leaveOut = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lazy") {
      lazy = true;
    } else if (arg == "--leave-out") {
      leaveOut = true;
    } else if ((arg == "--ts" || arg == "--in") && i + 1 < argc) {
      if (!ParseSyntax(argv[++i], arg == "--ts" ? outTs : inTs)) return Usage();
    } else {
      return Usage();
    }
  }
  try {
    CreateDicomRegistries();
    TFileStream input(in, TFileMode::OpenRead);
    if (inTs == TUnkownTS && IsPart10(input)) {
      TFileDicomDataset file;
      file.LoadFileFromStream(input, lazy);
      int rc = 0;
      if (file.Status() != TDicomDataset::kOk) {
        std::fprintf(stderr, "status %d: %s\n", file.Status(), file.ErrorText().c_str());
        rc = 1;
      }
      if (outTs == TUnkownTS) outTs = file.TransferSyntax();
      TFileStream output(out, TFileMode::Create);
      file.SaveFileToStreamAs(output, file.SOPClassUID(), file.SOPInstanceUID(), outTs);
      DestroyDicomRegistries();
      return rc;
    }
    if (inTs == TUnkownTS) inTs = DetectTransferSyntax(input);
    if (inTs == TUnkownTS) inTs = TExplicitVRLittleEndian;
    if (outTs == TUnkownTS) outTs = inTs;
    TDicomDataset dataset;
    dataset.LoadFromStream(input, inTs, lazy);
    int rc = 0;
    if (dataset.Status() != TDicomDataset::kOk) {
      std::fprintf(stderr, "status %d: %s\n", dataset.Status(), dataset.ErrorText().c_str());
      rc = 1;
    }
    TFileStream output(out, TFileMode::Create);
    dataset.SaveToStream(output, outTs, leaveOut);
    DestroyDicomRegistries();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roundtrip: %s\n", e.what());
    return 2;
  }
}
