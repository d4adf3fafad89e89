// The mapping test program against the peers: Part 10 files it writes are
// read by DCMTK's dcmdump and dcm2pdf, the stored CT object it reads is
// written by pydicom, and the ER7 text it writes is read by python3-hl7.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HL7MapperTestSupport.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

// Runs the mapping program as a separate process and judges its output files with other tools.
// Each test writes its inputs to a temporary directory, calls the program through the shell,
// requires exit status 0 and then inspects the result with dcmdump, dcm2pdf, cmp or a Python
// script. Orders and reports are mapped to DICOM files, and a stored object is mapped back to an
// ER7 message. Later steps read the files of earlier ones, so a failed run ends the test with
// ASSERT_EQ.
const std::string kProgram = VR_HL7MAP;
const std::string kData = VR_HL7_DATA_DIR;

// Wraps the text in single quotes for the shell. A quote inside cannot be escaped there, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Stops a hanging command after 60 seconds; timeout then exits with 124, which the status checks
// report. It covers just the one program it starts, so a pipeline or list passed here would be
// limited only in its first command.
testsupport::TRun RunCommand(const std::string& command) {
  return testsupport::Shell("timeout 60 " + command);
}

// The values dcmdump finds for the attributes, each line prefixed with its
// sequence hierarchy ("(0040,0100).(0040,0001) AE [CT1] ...").
std::string Dump(const std::string& file, const std::vector<std::string>& tags) {
  // +p prints the path of enclosing sequences in front of each line, and each +P adds one
  // attribute to the selection, at whatever depth it occurs.
  std::string command = "dcmdump +p";
  for (const std::string& tag : tags) command += " +P " + tag;
  const testsupport::TRun run = RunCommand(command + " " + Quote(file));
  // EXPECT is needed because ASSERT returns without a value and so cannot be used in a function
  // that returns one. After a failure the caller still gets the output and shows it.
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

// Looks for each line anywhere in the dump, so order does not matter and additional lines go
// unnoticed.
void ExpectLines(const std::string& dump, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

// GoogleTest creates a new fixture object for each test, so each one has its own directory. File
// joins the strings without a separator and relies on Path() ending in one.
class HL7MapProgramTest : public ::testing::Test {
 protected:
  testsupport::TTempDir dir_;
  std::string File(const std::string& name) const { return dir_.Path() + name; }
};

TEST_F(HL7MapProgramTest, OrderMapsIntoAWorklistEntryAndUpdatesReplace) {
  const std::string entry = File("entry.dcm");
  auto run =
      RunCommand(kProgram + " to-dicom worklist 0 " + Quote(kData + "/orm_nw.er7") + " " + Quote(entry));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectLines(
      Dump(entry, {"0010,0020", "0010,0021", "0040,0032", "0040,0033", "0008,0100", "0008,0104", "0008,0102",
                   "0040,0001", "0040,0002", "0040,0003", "0040,0007", "0040,1003", "0008,0050"}),
      {
          "(0010,0020) LO [12345]",
          "(0010,0021) LO [HOSP]",
          "(0010,0024).(0040,0032) UT [1.2.3]",
          "(0010,0024).(0040,0033) CS [ISO]",
          "(0032,1064).(0008,0100) SH [CT-HEAD]",
          "(0032,1064).(0008,0104) LO [CT Head]",
          "(0032,1064).(0008,0102) SH [LOCAL]",
          "(0040,0100).(0040,0002) DA [20240131]",
          "(0040,0100).(0040,0003) TM [153000]",
          "(0040,0100).(0040,0001) AE [CT1]",
          "(0040,0100).(0040,0007) LO [Head protocol]",
          "(0040,0100).(0040,0008).(0008,0100) SH [P123]",
          "(0040,1003) SH [STAT]",
          "(0008,0050) SH [ACC1]",
      });

  // An update of the same record: the identifier is replaced and the
  // accession number keeps one value (dcmdump shows several as [a\\b]).
  std::string update = ReadFile(kData + "/orm_nw.er7");
  // The identifier "12345^^^HOSP&1.2.3&ISO" is 22 characters long (5 + 3 + 14), so the whole field
  // becomes "B". If the template no longer contained it, find would return npos and replace would
  // throw.
  update.replace(update.find("12345^^^HOSP&1.2.3&ISO"), 22, "B");
  WriteFile(File("update.er7"), update);
  const std::string updated = File("updated.dcm");
  run = RunCommand(kProgram + " to-dicom worklist 2 " + Quote(File("update.er7")) + " " + Quote(updated) +
                   " --base " + Quote(entry));
  ASSERT_EQ(run.status, 0) << run.output;
  // The base entry already holds 12345 and ACC1. The closing brackets in the expected lines make
  // sure that no second value was appended to either.
  ExpectLines(Dump(updated, {"0010,0020", "0008,0050"}), {
                                                             "(0010,0020) LO [B]",
                                                             "(0008,0050) SH [ACC1]",
                                                         });
}

TEST_F(HL7MapProgramTest, ReportMapsIntoAnEncapsulatedPDF) {
  const std::string pdf = hl7test::MakePDF(30 * 1024);
  WriteFile(File("report.pdf"), pdf);
  // Segments end with a carriage return while the Base64 text is broken with line feeds, so the
  // whole document stays inside the one OBX segment.
  const std::string message =
      "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240131120000||ORU^R01|7|P|2.5\r"
      "PID|1||12345^^^HOSP||Doe^John\r"
      "OBR|1|PO1|FO1|CT-HEAD^CT Head^LOCAL\r"
      "OBX|1|HD|^Study Instance UID||1.2.826.0.1.3680043.10.1011.7\r"
      "OBX|2|HD|^Study Instance UID||1.2.826.0.1.3680043.10.1011.8\r"
      "OBX|3|ED|REPORT^Report||PDF^Application^OCTET-STREAM^Base64^" +
      hl7test::Base64WithLineBreaks(pdf) + "\r";
  WriteFile(File("report.er7"), message);
  auto run =
      RunCommand(kProgram + " to-dicom pdf 0 " + Quote(File("report.er7")) + " " + Quote(File("report.dcm")));
  ASSERT_EQ(run.status, 0) << run.output;
  run = RunCommand("dcm2pdf " + Quote(File("report.dcm")) + " " + Quote(File("back.pdf")));
  ASSERT_EQ(run.status, 0) << run.output;
  // cmp exits with 0 only if both files are identical, which covers the Base64 decoding as well as
  // the embedding.
  run = RunCommand("cmp " + Quote(File("report.pdf")) + " " + Quote(File("back.pdf")));
  EXPECT_EQ(run.status, 0) << run.output;
  // One study UID (a second value would show as [a\\b]): the second
  // observation names another and is not added.
  ExpectLines(Dump(File("report.dcm"), {"0042,0012", "0020,000D", "0010,0020"}),
              {
                  "(0042,0012) LO [application/pdf]",
                  "(0020,000d) UI [1.2.826.0.1.3680043.10.1011.7]",
                  "(0010,0020) LO [12345]",
              });
}

TEST_F(HL7MapProgramTest, MappingFileOfVersion2) {
  // The raw string needs the delimiter j because the JSON contains )" after each tag, which would
  // end a plain raw string early.
  WriteFile(File("mapping.json"),
            R"j({"version":2,"mapping":[
                  {"mapper":"direct","data":{"tag":"(0010,1040)","seg":"PID","field":11,"component":1}},
                  {"mapper":"Direct","data":{"tag":"(0010,0010)","seg":"PID","field":5}}]})j");
  auto run = RunCommand(kProgram + " to-dicom worklist 0 " + Quote(kData + "/orm_nw.er7") + " " +
                        Quote(File("entry.dcm")) + " --mapping " + Quote(File("mapping.json")));
  ASSERT_EQ(run.status, 0) << run.output;
  // The first component of PID-11 only; the entry named "Direct" is skipped,
  // so the patient's name stays empty.
  ExpectLines(Dump(File("entry.dcm"), {"0010,1040", "0010,0010"}),
              {"(0010,1040) LO [Main St]", "(0010,0010) PN (no value available)"});

  // The patid entry is accepted without data but the direct one is not, and the error message
  // counts entries from 1.
  WriteFile(File("refused.json"), R"j({"version":2,"mapping":[{"mapper":"patid"},{"mapper":"direct"}]})j");
  run = RunCommand(kProgram + " to-dicom worklist 0 " + Quote(kData + "/orm_nw.er7") + " " +
                   Quote(File("no.dcm")) + " --mapping " + Quote(File("refused.json")));
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Mapping entry 2"), std::string::npos) << run.output;
}

TEST_F(HL7MapProgramTest, StoredObjectFillsTheStudyAvailableMessage) {
  auto run = RunCommand("/usr/bin/python3 " + Quote(kData + "/make_ct.py") + " " + Quote(File("ct.dcm")));
  ASSERT_EQ(run.status, 0) << run.output;
  run = RunCommand(kProgram + " to-er7 " + Quote(File("ct.dcm")) + " " +
                   Quote(kData + "/study_available_template.er7") + " " + Quote(File("out.er7")));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string text = ReadFile(File("out.er7"));
  // The comparison is byte for byte, so a value that varied from run to run would break it.
  EXPECT_EQ(text, ReadFile(kData + "/study_available.golden.er7"));

  // An independent reader sees the reference pointer, the modality and the
  // unknown sex.
  const std::string script =
      "import hl7,sys; m=hl7.parse(open(sys.argv[1], newline='').read()); "
      "print(m.segment('ZDS')[1]); print(m.segment('OBR')[24]); print(m.segment('PID')[8])";
  // With -c, sys.argv[1] is the first argument after the script. The script opens the file with
  // newline='' because Python would otherwise turn the carriage returns that end the segments into
  // line feeds.
  run = RunCommand("/usr/bin/python3 -c " + Quote(script) + " " + Quote(File("out.er7")));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "1.2.826.0.1.3680043.10.1011.3^^Application^DICOM\nCT\nU\n");
}

}  // namespace
