// Text in the character sets an international site stores, through the
// real server: objects written with pydicom in ISO_IR 100, ISO_IR 192,
// ISO 2022 IR 87 and ISO_IR 144 and stored with storescu; their DICOMweb
// metadata read with curl; their studies and series edited through the
// PACS pages and fetched back with getscu, read with dcmdump +U8.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PacsEditProcess.h"
#include "support/RequireTool.h"

namespace {

using namespace pacsedit;

// Every byte beyond the unreserved ones percent-encoded.
std::string Percent(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

struct TStudy {
  const char* name;
  const char* study;
  const char* charset;  // JSON: a string or a list
  const char* patient;
  const char* alphabetic;  // the DICOM JSON person name groups
};

const TStudy kStudies[] = {
    {"latin1", "1.7.1", R"("ISO_IR 100")", "Müller^Jürgen", R"("Alphabetic":"Müller^Jürgen")"},
    {"utf8", "1.7.2", R"("ISO_IR 192")", "Łukasz^Żółć", R"("Alphabetic":"Łukasz^Żółć")"},
    {"japanese", "1.7.3", R"(["ISO 2022 IR 6","ISO 2022 IR 87"])", "Yamada^Tarou=山田^太郎=やまだ^たろう",
     R"("Alphabetic":"Yamada^Tarou","Ideographic":"山田^太郎","Phonetic":"やまだ^たろう")"},
    {"cyrillic", "1.7.4", R"("ISO_IR 144")", "Иванов^Иван", R"("Alphabetic":"Иванов^Иван")"},
};

/// The PACS edit fixture and one more study of one object in each of the
/// four character sets (study UID s, series s.1, object s.1.1).
class CharacterSetProcess : public PacsEditProcess {
 protected:
  void SetUp() override {
    if (Shell("which getscu dcmdump curl").status != 0) VR_TOOL_MISSING("DCMTK or curl is missing");
    PacsEditProcess::SetUp();
    if (HasFatalFailure()) return;
    std::string spec = "[";
    for (const TStudy& s : kStudies) {
      if (spec.size() > 1) spec += ",";
      const std::string uid = s.study;
      spec += R"({"file":")" + std::string(s.name) + R"(.dcm","sop":")" + uid + R"(.1.1","study":")" + uid +
              R"(","series":")" + uid + R"(.1","name":")" + s.patient + R"(","id":"C)" + s.name +
              R"(","charset":)" + s.charset + R"(,"studydesc":"Kopf","seriesdesc":"Axial"})";
    }
    WriteFile(dir_.Path() + "charsets.json", spec + "]");
    StoreFolder("objects " + dir_.Path() + "charsets.json", 15);
    ASSERT_TRUE(RestLogin("admin"));
  }

  // The study's files as getscu receives them, each dumped by dcmdump in
  // UTF-8.
  std::vector<std::string> Fetched(const std::string& study) {
    const std::string folder = dir_.Path() + "get-" + study + "-" + std::to_string(++gets_);
    fs::create_directories(folder);
    const TRun get =
        Shell("getscu -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study +
              " -od " + folder + " 127.0.0.1 " + std::to_string(dicomPort_) + " 2>&1");
    EXPECT_EQ(get.status, 0) << get.output;
    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(folder))
      dumps.push_back(Shell("dcmdump +U8 '" + entry.path().string() + "' 2>&1").output);
    return dumps;
  }

  // Follows the confirmation of an edit to its saving link.
  TAnswer Edit(const std::string& ask) {
    const TAnswer asked = Get("admin", ask);
    const std::string yes = LinkTo(asked.body, "realedit");
    EXPECT_FALSE(yes.empty()) << asked.body;
    return Follow("admin", yes);
  }

  int gets_ = 0;
};

TEST_F(CharacterSetProcess, MetadataIsAnsweredInUTF8) {
  // Twice: the second answer may come from what the first one cached.
  for (int round = 0; round < 2; ++round) {
    for (const TStudy& s : kStudies) {
      SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
      const TAnswer answer = RestGet("admin", std::string("json/pacs/rs/studies/") + s.study + "/metadata");
      ASSERT_EQ(answer.code, 200) << answer.body;
      EXPECT_TRUE(answer.Has(s.alphabetic)) << answer.body;
      EXPECT_TRUE(answer.Has(R"("00080005":{"vr":"CS","Value":["ISO_IR 192"]})")) << answer.body;
      EXPECT_FALSE(answer.Has("\\u001B")) << answer.body;
    }
  }
}

TEST_F(CharacterSetProcess, EditsWriteWhatTheFileSetCannotHoldInUTF8) {
  struct TCase {
    const char* name;
    const char* study;
    const char* ask;      // the confirmation request without the new value
    const char* value;    // the new value, UTF-8
    const char* tag;      // the dump's tag of it
    const char* charset;  // the stored file's (0008,0005) afterwards
  };
  const TCase cases[] = {
      {"study on Latin-1, a value Latin-1 holds", "1.7.1",
       "/pacs/askeditstudy?studuid=1.7.1&oldstudydesc=Kopf&00081030=", "Fuß", "(0008,1030) LO", "ISO_IR 100"},
      {"study on Latin-1", "1.7.1", "/pacs/askeditstudy?studuid=1.7.1&oldstudydesc=Fu%C3%9F&00081030=",
       "Голова Hånd", "(0008,1030) LO", "ISO_IR 192"},
      {"series on Cyrillic", "1.7.4", "/pacs/askeditseries?seruid=1.7.4.1&oldseriesdesc=Axial&0008103E=",
       "Kopf über", "(0008,103e) LO", "ISO_IR 192"},
      {"study on Japanese", "1.7.3", "/pacs/askeditstudy?studuid=1.7.3&oldstudydesc=Kopf&00081030=",
       "胸部 Brust", "(0008,1030) LO", "ISO_IR 192"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAnswer done = Edit(c.ask + Percent(c.value));
    EXPECT_EQ(done.code, 303);
    EXPECT_NE(MessageOf(done.redirect).find("successfully edited"), std::string::npos) << done.redirect;
    const std::string value = std::string(c.tag) + " [" + c.value + "]";
    // The stored file, and the file getscu receives.
    const std::vector<std::string> stored = FilesShowing(std::string("[") + c.study + ".1.1]");
    ASSERT_EQ(stored.size(), 1u);
    const std::string dump = Shell("dcmdump +U8 '" + stored[0] + "' 2>&1").output;
    EXPECT_NE(dump.find(value), std::string::npos) << dump;
    // dcmdump +U8 shows every file as UTF-8; the set is read as stored.
    const std::string raw = Shell("dcmdump '" + stored[0] + "' 2>&1").output;
    EXPECT_NE(raw.find(std::string("(0008,0005) CS [") + c.charset + "]"), std::string::npos) << raw;
    const std::vector<std::string> dumps = Fetched(c.study);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(dumps[0].find(value), std::string::npos) << dumps[0];
  }
  // The converted files keep every other text: the names read as stored.
  const std::vector<std::string> japanese = Fetched("1.7.3");
  ASSERT_EQ(japanese.size(), 1u);
  EXPECT_NE(japanese[0].find("(0010,0010) PN [Yamada^Tarou=山田^太郎=やまだ^たろう]"), std::string::npos)
      << japanese[0];
  const std::vector<std::string> cyrillic = Fetched("1.7.4");
  ASSERT_EQ(cyrillic.size(), 1u);
  EXPECT_NE(cyrillic[0].find("(0010,0010) PN [Иванов^Иван]"), std::string::npos) << cyrillic[0];
}

}  // namespace
