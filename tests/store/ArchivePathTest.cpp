// Archive folders of a series: name, patient and UID folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/ArchivePath.h"

namespace {

// Checks how a series' patient name, patient ID and UIDs become its relative archive path. Each
// table row is passed whole to BuildRelDataPath and compared with the full expected string, so
// folder order, escaping and the closing backslash are tested together. A second test calls
// ArchiveUIDFolder directly for the shortening of long UIDs.
struct TPathCase {
  const char* name;
  std::string patientName;
  std::string serverPatientId;
  std::string studyUid;
  std::string seriesUid;
  std::string expected;
};

TEST(ArchivePath, FoldersFromNameIdAndUids) {
  // The groups up to the last dot take 47 characters, so substr(47) in the table yields the final
  // 17 digits; with "CUT" in front the folder name is 20 characters long.
  const std::string uid64 = "1.2.840.113619.2.55.3.604688119.868.1234567890.12345678901234567";
  ASSERT_EQ(uid64.size(), 64u);
  // " van Dam^X" shows the steps: the leading blank goes, the caret ends the family name, the
  // inner blank becomes %20, and "v" keeps its case as the first folder. "../.." gets "%" as first
  // folder because the letter comes from the escaped name.
  const std::vector<TPathCase> cases = {
      {"plain", "DOE^JOHN", "ABC123", "1.2.3", "1.2.3.4", "D\\DOE\\ABC123\\1.2.3\\1.2.3.4\\"},
      {"escapes and a long uid", "M\xC3\xBCller/Test^Hans", "A1^B", "1.2.3", uid64,
       "M\\M\xC3\xBCller%2FTest\\A1%5EB\\1.2.3\\CUT" + uid64.substr(47) + "\\"},
      {"empty name", "", "P", "1", "2", "No Name\\P\\1\\2\\"},
      {"one caret", "^", "P", "1", "2", "No Name\\P\\1\\2\\"},
      {"four carets", "^^^^", "P", "1", "2", "No Name\\P\\1\\2\\"},
      {"five carets are a name with an empty family part", "^^^^^", "P", "1", "2", "N\\No Name\\P\\1\\2\\"},
      {"empty family name", "^JOHN", "P", "1", "2", "N\\No Name\\P\\1\\2\\"},
      {"blank family name", "   ^JOHN", "P", "1", "2", "N\\No Name\\P\\1\\2\\"},
      {"full stop and colon", "St. Ex:a", "P", "1", "2", "S\\St%2E%20Ex%3Aa\\P\\1\\2\\"},
      {"leading blank trimmed, inner blank escaped", " van Dam^X", "P", "1", "2", "v\\van%20Dam\\P\\1\\2\\"},
      {"two-byte first letter", "\xC3\x96zt\xC3\xBCrk", "P", "1", "2",
       "\xC3\x96\\\xC3\x96zt\xC3\xBCrk\\P\\1\\2\\"},
      {"three-byte first letter", "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", "P", "1", "2",
       "\xE5\xB1\xB1\\\xE5\xB1\xB1\xE7\x94\xB0\\P\\1\\2\\"},
      {"hostile family name", "../..", "P", "1", "2", "%\\%2E%2E%2F%2E%2E\\P\\1\\2\\"},
      {"backslash of a second value", "DOE\\SMITH^J", "P", "1", "2", "D\\DOE%5CSMITH\\P\\1\\2\\"},
      {"empty server patient ID", "DOE", "", "1", "2", "D\\DOE\\NoPatientID\\1\\2\\"},
      {"slash and caret in the patient ID", "DOE", "a/b^c", "1", "2", "D\\DOE\\a%2Fb%5Ec\\1\\2\\"},
      {"URL-element characters", "DOE", "#%&+:;=?@[]`{|}\x7F\xC3\xA9 ", "1", "2",
       "D\\DOE\\%23%25%26%2B%3A%3B%3D%3F%40%5B%5D%60%7B%7C%7D%7F%C3%A9%20\\1\\2\\"},
      {"study uid of 20 characters whole", "DOE", "P", "1.2.3.4.5.6.7.8.9.10", "2",
       "D\\DOE\\P\\1.2.3.4.5.6.7.8.9.10\\2\\"},
      {"study uid of 21 characters cut", "DOE", "P", "1.2.3.4.5.6.7.8.9.100", "2",
       "D\\DOE\\P\\CUT3.4.5.6.7.8.9.100\\2\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildRelDataPath(c.patientName, c.serverPatientId, c.studyUid, c.seriesUid), c.expected);
  }
}

// The limit is 20 characters: a UID of 20 stays whole, while one of 21 loses its first four and
// gains "CUT", which gives 20 again.
TEST(ArchivePath, UidFolderCut) {
  EXPECT_EQ(ArchiveUIDFolder("12345678901234567890"), "12345678901234567890");
  EXPECT_EQ(ArchiveUIDFolder("123456789012345678901"), "CUT56789012345678901");
  EXPECT_EQ(ArchiveUIDFolder("123456789012345678901").size(), 20u);
  EXPECT_EQ(ArchiveUIDFolder(""), "");
}

}  // namespace
