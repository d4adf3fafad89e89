// Our coding against DCMTK's: datasets made by dump2dcm and converted by
// dcmconv are read and written back by the roundtrip utility, then read by
// dcmdump. Skipped when the DCMTK tools are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

// The status is the exit code, or -1 when the command could not be started or did not exit
// normally. The output holds standard output and standard error together.
struct TRun {
  int status;
  std::string output;
};

// Runs a command line in the shell and waits for its end. The redirection is attached at the end,
// so for commands joined by && it covers just the last. Arguments are not quoted, which means that
// paths must not contain blanks or characters special to the shell.
TRun Shell(const std::string& command) {
  TRun result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int rc = pclose(pipe);
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return result;
}

bool HaveDcmtk() { return Shell("command -v dump2dcm dcmconv dcmdump dcmcjpeg dcmcrle").status == 0; }

std::string Roundtrip() { return VR_ROUNDTRIP_PATH; }

// Pixel values of a small 16-bit image as a dump value.
std::string Pixels(int count) {
  // The remainder keeps each value below 4096, which fits the 12 stored bits that the image dumps
  // declare. The sequence starts 000b, 0030, 0055.
  std::string out;
  for (int i = 0; i < count; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", (i * 37 + 11) % 4096);
    if (i) out += "\\";
    out += buf;
  }
  return out;
}

// In a raw string literal the backslashes reach dump2dcm as they stand and separate values. The
// lines need not be in tag order, as (0018,9089) after (0054,0081) shows, because DCMTK sorts a
// dataset by tag. The final line break matters: ImageDump appends the pixel line directly.
const char* const kImageHeader = R"((0008,0005) CS [ISO_IR 100]
(0008,0008) CS [ORIGINAL\PRIMARY\AXIAL]
(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]
(0008,0018) UI [1.2.826.0.1.3680043.2.1125.1.7]
(0008,0020) DA [20240131]
(0008,0030) TM [123015.500000]
(0008,002a) DT [20240131123015]
(0008,0060) CS [CT]
(0008,1030) LO [Thorax^Routine]
(0008,1032) SQ (Sequence with explicit length #=1)
  (fffe,e000) na (Item with explicit length #=3)
    (0008,0100) SH [T1]
    (0008,0102) SH [DCM]
    (0008,0104) LO [Chest CT]
  (fffe,e00d) na (ItemDelimitationItem for re-encoding)
(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)
(0008,1140) SQ (Sequence with explicit length #=0)
(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)
(0009,0010) LO [ACME 1.0]
(0009,1001) LO [private text]
(0009,1002) OB 01\02\03
(0010,0010) PN [Doe^John\Smith^Ann]
(0010,0020) LO [ID42]
(0010,0030) DA [19800229]
(0010,1010) AS [045Y]
(0018,0050) DS [1.25]
(0018,1150) IS [12\-3]
(0020,0013) IS [7]
(0020,0032) DS [-125.5\-120.25\0.5]
(0020,4000) LT [  first line\second]
(0028,0002) US 1
(0028,0004) CS [MONOCHROME2]
(0028,0010) US 8
(0028,0011) US 8
(0028,0030) DS [0.5\0.5]
(0028,0100) US 16
(0028,0101) US 12
(0028,0102) US 11
(0028,0103) US 1
(0028,0106) SS -2
(0028,1052) DS [-1024]
(0028,9110) SQ (Sequence with explicit length #=1)
  (fffe,e000) na (Item with explicit length #=1)
    (0018,0088) DS [1.5E-7]
  (fffe,e00d) na (ItemDelimitationItem for re-encoding)
(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)
(0040,a30a) DS [3]
(0054,0081) US 2
(0018,9089) FD 0.5\-2.25\1
(0018,9219) SS -5
(0018,9352) FL 1.5\-2\0.25
(0020,9165) AT (0010,0010)
(0040,a162) SL -7
(0018,9095) UL 4000000000
(0054,1324) DS [1]
)";

// 64 pixels match the 8 rows and 8 columns in the header.
std::string ImageDump() { return kImageHeader + std::string("(7fe0,0010) OW ") + Pixels(64) + "\n"; }

// A structured report with content sequences nested five deep.
std::string ReportDump() {
  std::string out =
      "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88.22]\n(0008,0018) UI [1.2.3.4.5.6]\n"
      "(0040,a040) CS [CONTAINER]\n";
  // Tracks the nesting: four blanks are added when an item opens and taken off before its
  // delimiters are written. Both loops run the same number of levels, so the last delimiter stands
  // at the left margin again.
  std::string indent;
  for (int level = 0; level < 5; ++level) {
    out += indent + "(0040,a730) SQ (Sequence with explicit length #=1)\n";
    out += indent + "  (fffe,e000) na (Item with explicit length #=3)\n";
    indent += "    ";
    out += indent + "(0040,a010) CS [CONTAINS]\n";
    out += indent + "(0040,a040) CS [TEXT]\n";
    out += indent + "(0040,a160) UT [Finding " + std::to_string(level) + "]\n";
  }
  for (int level = 0; level < 5; ++level) {
    indent.resize(indent.size() - 4);
    out += indent + "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n";
    out += indent + "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n";
  }
  return out;
}

// Zero-length values of many VRs, an empty item and a long private value.
std::string EdgeDump() {
  // 1100 bytes as two-digit values, alternating 0c and ab, joined by backslashes, which makes one
  // line of 3299 characters.
  std::string longBytes;
  for (int i = 0; i < 1100; ++i) {
    if (i > 0) longBytes += '\\';
    longBytes += i % 2 ? "ab" : "0c";
  }
  return "(0008,0020) DA (no value available)\n"
         "(0008,0050) SH (no value available)\n"
         "(0008,1032) SQ (Sequence with explicit length #=1)\n"
         "  (fffe,e000) na (Item with explicit length #=0)\n"
         "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
         "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
         "(0011,0010) LO [ACME]\n"
         "(0011,1001) OB " +
         longBytes +
         "\n"
         "(0018,0050) DS (no value available)\n"
         "(0028,0010) US (no value available)\n";
}

// GoogleTest makes a new fixture object for each test, so every test works in a temporary
// directory of its own and file names may repeat between tests.
class TPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDcmtk()) VR_TOOL_MISSING("DCMTK tools not installed");
  }
  // Joins without a separator, so the directory's path has to end in one for the file to land
  // inside it.
  std::string Path(const std::string& name) { return dir_.Path() + name; }
  // Makes a bare dataset in the given dcmconv syntax option from a dump.
  std::string Make(const std::string& name, const std::string& dump, const std::string& syntax,
                   const std::string& extra = "") {
    // The work takes two steps: dump2dcm turns the dump into a dataset without a file header, and
    // dcmconv brings that into the wanted syntax, again without a header. The +l option raises the
    // line length that dump2dcm accepts.
    testsupport::WriteFile(Path(name + ".dump"), dump);
    TRun made = Shell("dump2dcm +l 100000 -F " + Path(name + ".dump") + " " + Path(name + ".base"));
    EXPECT_EQ(made.status, 0) << made.output;
    // The syntax option is part of the name, as in image+ti.in, so the inputs for different
    // syntaxes do not overwrite each other.
    const std::string out = Path(name + syntax + ".in");
    TRun conv = Shell("dcmconv -f -F " + extra + " " + syntax + " " + Path(name + ".base") + " " + out);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(conv.status, 0) << conv.output;
    return out;
  }
  // dcmdump's listing, failing the test on any error or warning line.
  std::string Dump(const std::string& file, const std::string& syntax, const std::string& extra = "") {
    TRun dump = Shell("dcmdump -f " + syntax + " " + extra + " " + file);
    EXPECT_EQ(dump.status, 0) << dump.output;
    std::istringstream lines(dump.output);
    std::string line;
    while (std::getline(lines, line)) {
      // rfind with position 0 tests for a prefix. DCMTK starts its error and warning lines with
      // these letters, and Shell collects them along with the listing.
      EXPECT_FALSE(line.rfind("E:", 0) == 0 || line.rfind("W:", 0) == 0) << file << ": " << line;
    }
    return dump.output;
  }

  testsupport::TTempDir dir_;
};

TEST_F(TPeer, RoundTripGivesTheSameBytesInEverySyntax) {
  struct TFixture {
    const char* name;
    std::string dump;
  };
  const TFixture fixtures[] = {{"image", ImageDump()}, {"report", ReportDump()}, {"edge", EdgeDump()}};
  // Each row names one syntax three times: as output option for dcmconv, as input option for
  // dcmdump and as argument for the roundtrip utility. The three have to agree, or a tool reads
  // the bytes in the wrong syntax.
  const struct {
    const char* conv;
    const char* dump;
    const char* ours;
  } syntaxes[] = {{"+ti", "-ti", "implicit"}, {"+te", "-te", "explicit"}, {"+tb", "-tb", "big"}};
  for (const auto& f : fixtures) {
    for (const auto& s : syntaxes) {
      SCOPED_TRACE(std::string(f.name) + " " + s.conv);
      const std::string in = Make(f.name, f.dump, s.conv);
      const std::string out = in + ".out";
      // The first element cannot always tell the syntax, so it is named.
      TRun rt = Shell(Roundtrip() + " " + in + " " + out + " --in " + s.ours);
      ASSERT_EQ(rt.status, 0) << rt.output;
      EXPECT_EQ(Shell("cmp " + in + " " + out).status, 0);
      // After equal bytes this adds that DCMTK reads the output without complaint, and when the
      // bytes differ the listings show which element it is.
      EXPECT_EQ(Dump(out, s.dump), Dump(in, s.dump));
    }
  }
}

TEST_F(TPeer, UndefinedUNBecomesASequence) {
  const std::string dump =
      "(0009,0010) LO [ACME 1.0]\n"
      "(0009,1020) SQ (Sequence with undefined length #=1)\n"
      "  (fffe,e000) na (Item with undefined length #=2)\n"
      "    (0010,0010) PN [Doe^John]\n"
      "    (0010,0020) LO [ID42]\n"
      "  (fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e0dd) na (SequenceDelimitationItem)\n"
      "(0010,0030) DA [20000101]\n";
  // Implicit VR with undefined lengths: the private tag is unknown, so it
  // is read as UN of undefined length, and written in explicit VR as SQ.
  const std::string in = Make("un", dump, "+ti", "-e");
  const std::string out = in + ".out";
  // The input syntax is not named here, so the utility has to recognise implicit VR by itself.
  TRun rt = Shell(Roundtrip() + " " + in + " " + out + " --ts explicit");
  ASSERT_EQ(rt.status, 0) << rt.output;
  const std::string listing = Dump(out, "-te");
  // The sequence came in with undefined length and is expected with an explicit one, so the
  // lengths were worked out anew when writing.
  EXPECT_NE(listing.find("(0009,1020) SQ (Sequence with explicit length #=1)"), std::string::npos) << listing;
  // The four leading blanks are part of the check: they show that the element is still inside the
  // item. The date checked next lies after the sequence and shows that reading went on in the
  // right place.
  EXPECT_NE(listing.find("    (0010,0020) LO [ID42]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("(0010,0030) DA [20000101]"), std::string::npos) << listing;
}

TEST_F(TPeer, EncapsulatedFragmentsPassUnchanged) {
  // Two frames of 32 by 32 pixels, so that the compressed pixel data has more than one fragment to
  // compare.
  std::string dump =
      "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n(0008,0018) UI [1.2.3.4.5.6.8]\n(0028,0002) US 1\n"
      "(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [2]\n(0028,0010) US 32\n(0028,0011) US 32\n"
      "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n"
      "(7fe0,0010) OW " +
      Pixels(2 * 32 * 32) + "\n";
  testsupport::WriteFile(Path("native.dump"), dump);
  // Without -F the file keeps its header, unlike the files from Make, since it goes to the DCMTK
  // compressors as a regular DICOM file. The header is removed after compression.
  ASSERT_EQ(Shell("dump2dcm +l 100000 " + Path("native.dump") + " " + Path("native.dcm")).status, 0);
  for (const std::string codec : {"dcmcjpeg +e1", "dcmcrle"}) {
    SCOPED_TRACE(codec);
    const std::string file = Path("c.dcm");
    const std::string bare = Path("c.bare");
    ASSERT_EQ(Shell(codec + " " + Path("native.dcm") + " " + file).status, 0);
    ASSERT_EQ(Shell("dcmconv -F " + file + " " + bare).status, 0);
    const std::string out = Path("c.out");
    TRun rt = Shell(Roundtrip() + " " + bare + " " + out);
    ASSERT_EQ(rt.status, 0) << rt.output;
    Dump(out, "-te");
    // Both codecs use the same file names, so fragments left by the first would be compared again
    // in the second pass if the directories were not emptied.
    Shell("rm -rf " + Path("win") + " " + Path("wout") + " && mkdir " + Path("win") + " " + Path("wout"));
    // With +W dcmdump writes each fragment to a raw file named after the input and numbered from
    // 0. Separate directories keep the two sets apart.
    Dump(bare, "-te", "+W " + Path("win"));
    Dump(out, "-te", "+W " + Path("wout"));
    // Fragment 0 is the offset table, which we write empty.
    EXPECT_EQ(testsupport::ReadFile(Path("wout/c.out.0.raw")), "");
    int fragments = 0;
    for (int i = 1;; ++i) {
      const std::string a = testsupport::ReadFile(Path("win/c.bare." + std::to_string(i) + ".raw"));
      const std::string b = testsupport::ReadFile(Path("wout/c.out." + std::to_string(i) + ".raw"));
      // The loop ends when neither side has a fragment with this number, which relies on ReadFile
      // giving an empty string for a missing file. A fragment missing on one side only is reported
      // as a difference.
      if (a.empty() && b.empty()) break;
      EXPECT_EQ(a, b) << "fragment " << i;
      ++fragments;
    }
    // Keeps the test from passing without having compared anything: two frames need at least two
    // fragments.
    EXPECT_GE(fragments, 2);
  }
}

TEST_F(TPeer, DeflatedOutputInflatesToExplicitLittleEndian) {
  const std::string in = Make("image", ImageDump(), "+te");
  const std::string deflated = in + ".deflated";
  TRun rt = Shell(Roundtrip() + " " + in + " " + deflated + " --ts deflate");
  ASSERT_EQ(rt.status, 0) << rt.output;
  const std::string inflated = in + ".inflated";
  // Python's zlib serves as an independent check of the compressed data. The window size of -15
  // selects a raw deflate stream without zlib header and checksum, the form that the deflated
  // syntax uses.
  TRun py = Shell(
      "/usr/bin/python3 -c \"import sys,zlib; "
      "open(sys.argv[2],'wb').write(zlib.decompress(open(sys.argv[1],'rb').read(), -15))\" " +
      deflated + " " + inflated);
  ASSERT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(Dump(inflated, "-te"), Dump(in, "-te"));
  // And it reads back.
  TRun back = Shell(Roundtrip() + " " + deflated + " " + in + ".back --in deflate --ts explicit");
  ASSERT_EQ(back.status, 0) << back.output;
  // The way back gives the very bytes dcmconv wrote, so compressing and reading again lost neither
  // values nor the form of the lengths.
  EXPECT_EQ(Shell("cmp " + in + " " + in + ".back").status, 0);
}

// Not a DCMTK peer, but the same utility: a lazy read of a 1 GiB
// multi-frame leaves the pixel data on disk.
TEST(LargeObject, LazyReadLeavesOutGigabytesInLittleMemory) {
  if (Shell("test -x /usr/bin/time").status != 0) VR_TOOL_MISSING("/usr/bin/time not installed");
  testsupport::TTempDir dir;
  const std::string in = dir.Path() + "large.dcm";
  const std::string out = dir.Path() + "large.out";
  // (0028,0008) IS "2048", then pixel data of 1 GiB; the file is sparse.
  const std::string header = std::string(
                                 "\x28\x00\x08\x00"
                                 "IS"
                                 "\x04\x00",
                                 8) +
                             "2048" +
                             std::string(
                                 "\xE0\x7F\x10\x00"
                                 "OW"
                                 "\x00\x00"
                                 "\x00\x00\x00\x40",
                                 12);
  {
    // The block closes the file before the utility opens it. SetSize extends the file past the 24
    // header bytes to 1073741848 without writing the pixels.
    TFileStream file(in, TFileMode::Create);
    file.WriteBuffer(header);
    file.SetSize(static_cast<std::int64_t>(header.size()) + (std::int64_t{1} << 30));
  }
  TRun rt = Shell("/usr/bin/time -f 'peak %M' " + Roundtrip() + " " + in + " " + out +
                  " --in explicit --lazy --leave-out");
  ASSERT_EQ(rt.status, 0) << rt.output;
  // time reports on standard error, which Shell merges into the output, and %M is the peak
  // resident memory in kilobytes.
  const std::size_t at = rt.output.find("peak ");
  ASSERT_NE(at, std::string::npos) << rt.output;
  // 64 * 1024 kB are 64 MiB, a sixteenth of the pixel data, so a read that loaded the value would
  // exceed the limit by far.
  EXPECT_LT(std::stol(rt.output.substr(at + 5)), 64 * 1024) << "kB";
  // The first 12 bytes are the frame count element, 8 bytes of header and 4 of value. With
  // --leave-out the output ends there, without even a header for the pixel data.
  EXPECT_EQ(testsupport::ReadFile(out), header.substr(0, 12));
}

}  // namespace
