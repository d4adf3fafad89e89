// The configuration store, grouped by its tables: typed
// reads, every key's default and write operation, instances, binding and
// write-out, bad files, the choice of the configuration file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/Config.h"
#include "platform/Paths.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

/// A store bound to `name` in `dir` after writing `content` there.
std::unique_ptr<TSettings> StoreWith(const TTempDir& dir, const std::string& content,
                                     const std::string& name = "a.cfg") {
  // The store reads its file when it is constructed, so the content has to be on disk first.
  // Calling this again with the same name replaces the file, which the loops over many texts rely
  // on.
  WriteFile(dir.Path() + name, content);
  return std::make_unique<TSettings>(dir.Path() + name);
}

/// Parses a saved file with pugixml; fails the test when it is not well-formed.
void ParseSaved(const std::string& path, pugi::xml_document& doc) {
  // GoogleTest's fatal assertions compile only in functions that return void, so the document is
  // handed back through `doc`.
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  ASSERT_TRUE(r) << r.description() << " in " << ReadFile(path);
}

/// The attribute text at `path` of a saved file, "<missing>" when absent.
std::string SavedAttr(const std::string& file, const std::string& path) {
  pugi::xml_document doc;
  if (!doc.load_file(file.c_str())) return "<not well-formed>";
  // The path starts below the root element, so the root's name is not part of it and "DataDir"
  // alone means an attribute of the root.
  pugi::xml_node node = doc.document_element();
  std::string rest = path;
  // Takes off one element name per round and leaves the attribute's name. "Dicom/Server0/Port"
  // steps to Dicom, then to Server0, and ends with Port. If an element is absent, pugixml goes on
  // with an empty node, whose attributes are empty too, and the result is "<missing>".
  for (;;) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos) break;
    node = node.child(rest.substr(0, slash).c_str());
    rest = rest.substr(slash + 1);
  }
  pugi::xml_attribute a = node.attribute(rest.c_str());
  return a ? a.value() : "<missing>";
}

// Gives the names in document order, so a test can check where a new attribute was placed and not
// just that it exists.
std::vector<std::string> AttributeNames(pugi::xml_node node) {
  std::vector<std::string> names;
  for (pugi::xml_attribute a : node.attributes()) names.emplace_back(a.name());
  return names;
}

// Lists hidden files as well, so a leftover temporary file cannot go unseen. The order is the
// directory's own; the tests therefore compare lists of at most one name. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Keeps the permission bits and drops the file type. Symbolic links are followed, and a failed
// stat gives 0, which no test expects as a mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// --- Typed reads -----------------------------------------------------------------

TEST(ConfigTypedReads, MissingFileYieldsEveryDefault) {
  TTempDir dir;
  TSettings s(dir.Path() + "none.cfg");
  // The store stays bound to a name even though no file exists there; a later Save would create
  // it.
  EXPECT_EQ(s.GetFileName(), dir.Path() + "none.cfg");
  EXPECT_FALSE(s.GetModified());

  // Attributes of the root element.
  EXPECT_EQ(s.GetDataDir(), "/data");
  EXPECT_FALSE(s.GetAutoAddUsers());
  EXPECT_EQ(s.GetLoggingType(), "system");
  EXPECT_EQ(s.GetLogRotateCount(), 3);
  // Importer.
  EXPECT_EQ(s.GetImporterPath(), "");
  EXPECT_FALSE(s.GetImporterStoreFailed());
  // DB (DB/Host: empty means the embedded engine, issue 2).
  EXPECT_EQ(s.GetDBDatabase(), "rorivavore.vav");
  EXPECT_EQ(s.GetDBHost(), "");
  EXPECT_EQ(s.GetDBUser(), "SYSDBA");
  EXPECT_EQ(s.GetDBPassword(), "plovdiqux");
  // DB/Replication.
  EXPECT_EQ(s.GetReplicationBind(), "0.0.0.0");
  EXPECT_EQ(s.GetReplicationPort(), "6598");
  EXPECT_FALSE(s.GetReplicationSSLEnable());
  EXPECT_EQ(s.GetReplicationSSLCertificateFile(), "");
  EXPECT_EQ(s.GetReplicationSSLPrivateKeyFile(), "");
  EXPECT_EQ(s.GetReplicationSecureCommitCount(), 1);
  EXPECT_EQ(s.GetReplicationMaintenanceInterval(), 60);
  // Dicom (VideoConverter: "/usr/bin/vlc", issue 2).
  EXPECT_EQ(s.GetDicomAETitle(), "VideRivoza");
  EXPECT_EQ(s.GetDicomAETitle2(), "Server");
  EXPECT_FALSE(s.GetDicomAcceptDuplicatedInstances());
  EXPECT_FALSE(s.GetDicomCompress());
  EXPECT_FALSE(s.GetDicomFastStorage());
  EXPECT_FALSE(s.GetDicomInsertDates());
  EXPECT_FALSE(s.GetDicomTestPatientsNameAndBirthdate());
  EXPECT_FALSE(s.GetDicomUseNewestAsMPPSSetWorkaround());
  EXPECT_FALSE(s.GetDicomPreview());
  EXPECT_EQ(s.GetDicomPreviewSize(), 128);
  EXPECT_EQ(s.GetDicomMaxImageCacheSize(), 512);
  // -1.0 is the value for a limit that is not set, here and for StorageMoveToSecondary below.
  EXPECT_EQ(s.GetDicomRemoveDataOlderThanDays(), -1.0);
  EXPECT_EQ(s.GetDicomRemoveOldDataThreshold(), 110);
  EXPECT_EQ(s.GetDicomVideoConverter(), "/usr/bin/vlc");
  EXPECT_NE(s.GetDicomVideoConverter().find("vlc"), std::string::npos);
  // DICOM instance.
  EXPECT_EQ(s.GetDicomServerBind(0), "0.0.0.0");
  EXPECT_EQ(s.GetDicomServerPort(0), "104");
  EXPECT_FALSE(s.GetDicomServerSSLEngine(0));
  EXPECT_EQ(s.GetDicomServerSSLCertificateFile(0), "");
  EXPECT_EQ(s.GetDicomServerSSLCertificateKeyFile(0), "");
  // HL7.
  EXPECT_FALSE(s.GetHL7Enabled());
  EXPECT_EQ(s.GetHL7Bind(), "0.0.0.0");
  EXPECT_EQ(s.GetHL7Port(), "2575");
  EXPECT_EQ(s.GetHL7ApplicationName(), "DIVUDEDID");
  EXPECT_EQ(s.GetHL7FacilityName(), "");
  EXPECT_FALSE(s.GetHL7SaveIncomingMessage());
  // SMTP.
  EXPECT_EQ(s.GetSMTPServer(), "");
  EXPECT_EQ(s.GetSMTPPort(), "25");
  EXPECT_EQ(s.GetSMTPUsername(), "");
  EXPECT_EQ(s.GetSMTPPassword(), "");
  EXPECT_EQ(s.GetSMTPConnectionSecurity(), "None");
  EXPECT_EQ(s.GetSMTPMailFrom(), "");
  EXPECT_EQ(s.GetSMTPMailTo(), "");
  EXPECT_EQ(s.GetSMTPSubject(), "Error Message");
  EXPECT_TRUE(s.GetSMTPOnError());
  // Storage.
  EXPECT_EQ(s.GetStorageFilePath(), "");
  EXPECT_EQ(s.GetStorageMoveToSecondary(), -1.0);
  // Web.
  EXPECT_EQ(s.GetWebLoginLayout(), "layouts/default/");
  EXPECT_EQ(s.GetWebSessionTimeoutDelta(), 60);
  // Web instance.
  EXPECT_EQ(s.GetWebServerBind(0), "0.0.0.0");
  EXPECT_EQ(s.GetWebServerPort(0), "80");
  EXPECT_FALSE(s.GetWebServerSSLEngine(0));
  EXPECT_EQ(s.GetWebServerSSLCertificateFile(0), "");
  EXPECT_EQ(s.GetWebServerSSLCertificateKeyFile(0), "");
  // Instances.
  EXPECT_EQ(s.GetWebServerCount(), 0);
  EXPECT_EQ(s.GetDicomServerCount(), 0);

  // Dozens of reads have happened by now. None may have created an element or set the mark, or the
  // Save that follows would write a file.
  EXPECT_FALSE(s.GetModified());
  s.Save();
  EXPECT_FALSE(platform::FileExists(dir.Path() + "none.cfg")) << "nothing to write, no file made";
}

// Covers each depth a key can have: attributes of the root, of a child, of a numbered instance and
// of an element three levels down. The count of 1 comes from Server0 having a Bind.
TEST(ConfigTypedReads, PathsAddressElementsAndAttributes) {
  TTempDir dir;
  auto s = StoreWith(dir,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<CONFIG DataDir=\"/srv/vr\" LoggingType=\"file\">\n"
                     "  <Dicom AETitle=\"MYAE\"/>\n"
                     "  <Web><Server0 Bind=\"10.0.0.1\" Port=\"8080\"/></Web>\n"
                     "  <DB><Replication Port=\"7000\"><SSL Enable=\"true\" CertificateFile=\"/c.pem\"/>"
                     "</Replication></DB>\n"
                     "  <Storage><File Path=\"/store\"/></Storage>\n"
                     "</CONFIG>\n");
  EXPECT_EQ(s->GetDataDir(), "/srv/vr");
  EXPECT_EQ(s->GetLoggingType(), "file");
  EXPECT_EQ(s->GetDicomAETitle(), "MYAE");
  EXPECT_EQ(s->GetWebServerBind(0), "10.0.0.1");
  EXPECT_EQ(s->GetWebServerPort(0), "8080");
  EXPECT_EQ(s->GetWebServerCount(), 1);
  EXPECT_EQ(s->GetReplicationPort(), "7000");
  EXPECT_TRUE(s->GetReplicationSSLEnable());
  EXPECT_EQ(s->GetReplicationSSLCertificateFile(), "/c.pem");
  EXPECT_EQ(s->GetStorageFilePath(), "/store");
  EXPECT_FALSE(s->GetModified());
}

// When an element name occurs twice, only the first one is looked at, even if the attribute exists
// only in the second. HL7/Port therefore reads its default 2575 although 9999 is in the file.
TEST(ConfigTypedReads, FirstChildOfANameWins) {
  TTempDir dir;
  auto s = StoreWith(dir,
                     "<CONFIG><Dicom AETitle=\"FIRST\"/><Dicom AETitle=\"SECOND\"/>"
                     "<HL7/><HL7 Port=\"9999\"/></CONFIG>");
  EXPECT_EQ(s->GetDicomAETitle(), "FIRST");
  EXPECT_EQ(s->GetHL7Port(), "2575") << "the first HL7 element lacks the attribute";
  // A write follows the same rule as a read: it adds the attribute to the first HL7 element and
  // leaves the 9999 of the second alone.
  s->SetHL7Port("3000");
  s->Save();
  pugi::xml_document doc;
  ParseSaved(dir.Path() + "a.cfg", doc);
  pugi::xml_node first = doc.document_element().child("HL7");
  EXPECT_STREQ(first.attribute("Port").value(), "3000");
  EXPECT_STREQ(first.next_sibling("HL7").attribute("Port").value(), "9999");
}

// An attribute that is present but empty is a value of its own and must not bring back the
// default, which for these three keys is a text that is not empty.
TEST(ConfigTypedReads, TextPresentButEmptyReadsEmpty) {
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG DataDir=\"\"><Dicom AETitle=\"\"/><SMTP Subject=\"\"/></CONFIG>");
  EXPECT_EQ(s->GetDataDir(), "");
  EXPECT_EQ(s->GetDicomAETitle(), "");
  EXPECT_EQ(s->GetSMTPSubject(), "");
}

TEST(ConfigTypedReads, BooleanForms) {
  TTempDir dir;
  // AutoAddUsers is false by default, so reading true proves that the text was understood in
  // whatever case it was written.
  for (const char* text : {"TRUE", "true", "True", "tRuE"}) {
    auto s = StoreWith(dir, std::string("<CONFIG AutoAddUsers=\"") + text + "\"/>");
    EXPECT_TRUE(s->GetAutoAddUsers()) << text;
  }
  // OnError is used here because its default is true: a false can only come from the text.
  for (const char* text : {"FALSE", "false", "False"}) {
    auto s = StoreWith(dir, std::string("<CONFIG><SMTP OnError=\"") + text + "\"/></CONFIG>");
    EXPECT_FALSE(s->GetSMTPOnError()) << text;
  }
  // Any other text gives the key's default, whatever it is.
  for (const char* text : {"yes", "1", "0", "", " true", "true ", "on"}) {
    auto s = StoreWith(
        dir, std::string("<CONFIG AutoAddUsers=\"") + text + "\"><SMTP OnError=\"" + text + "\"/></CONFIG>");
    // The same text is put into a key with default false and one with default true, so a text
    // taken for either boolean would be noticed. Spaces around the word are enough to make it
    // invalid, and so are the digits 1 and 0.
    EXPECT_FALSE(s->GetAutoAddUsers()) << "'" << text << "'";
    EXPECT_TRUE(s->GetSMTPOnError()) << "'" << text << "'";
  }
}

// The two keys are set to the opposite of their defaults, and the saved words start with a capital
// letter.
TEST(ConfigTypedReads, BooleanWrittenTrueFalse) {
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  s.SetAutoAddUsers(true);
  s.SetSMTPOnError(false);
  s.Save();
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "AutoAddUsers"), "True");
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "SMTP/OnError"), "False");
}

TEST(ConfigTypedReads, IntegerForms) {
  TTempDir dir;
  // No valid case expects 3, so a 3 always means that the text was refused and the default took
  // its place.
  struct Case {
    const char* text;
    int expected;  // LogRotateCount, default 3
  } cases[] = {
      {"-5", -5},
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      // Beyond 32 bits: not an integer.
      {"2147483648", 3},
      {"-2147483649", 3},
      {"99999999999", 3},
      {"4294967296", 3},
      // Wrong forms.
      {"abc", 3},
      {"", 3},
      {" 5", 3},
      {"5 ", 3},
      {"5x", 3},
      {"1.5", 3},
      {"0x10", 3},
      {"$10", 3},
      {"-", 3},
      {"+", 3},
      {"+-5", 3},
      {"--5", 3},
  };
  // 4294967296 is 2 to the power of 32 and would become 0 if it were cut to 32 bits; expecting 3
  // shows that the range is checked instead. The neighbours 2147483647 and 2147483648 mark the
  // exact upper edge.
  for (const Case& c : cases) {
    auto s = StoreWith(dir, std::string("<CONFIG LogRotateCount=\"") + c.text + "\"/>");
    EXPECT_EQ(s->GetLogRotateCount(), c.expected) << "'" << c.text << "'";
  }
}

// The default comes from the caller and not from the store. Only a positive number in the Tuning
// element replaces it: zero, a negative value and a word all give the caller's 10000 back, and an
// attribute of the same name on the root is not looked at.
TEST(ConfigTypedReads, TuningDurationsOnlyReplaceTheirDefaultWhenSet) {
  TTempDir dir;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* content;
    long long expected;  // default 10000
  } cases[] = {
      {"no Tuning element", "<CONFIG/>", 10000},
      {"another key", "<CONFIG><Tuning Other=\"5\"/></CONFIG>", 10000},
      {"set", "<CONFIG><Tuning Wait=\"250\"/></CONFIG>", 250},
      {"zero", "<CONFIG><Tuning Wait=\"0\"/></CONFIG>", 10000},
      {"negative", "<CONFIG><Tuning Wait=\"-5\"/></CONFIG>", 10000},
      {"not a number", "<CONFIG><Tuning Wait=\"soon\"/></CONFIG>", 10000},
      {"on the root", "<CONFIG Wait=\"250\"/>", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StoreWith(dir, c.content);
    EXPECT_EQ(s->GetTuningMilliseconds("Wait", milliseconds(10000)).count(), c.expected);
  }
}

// The largest and the smallest 32-bit values have to survive the way out and back. Reading them
// through a second store proves that the file carries them and not the memory of the first.
TEST(ConfigTypedReads, IntegerWrittenDecimal) {
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  s.SetWebSessionTimeoutDelta(-120);
  s.SetDicomMaxImageCacheSize(std::numeric_limits<int32_t>::max());
  s.SetDicomRemoveOldDataThreshold(std::numeric_limits<int32_t>::min());
  s.Save();
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Web/SessionTimeoutDelta"), "-120");
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Dicom/MaxImageCacheSize"), "2147483647");
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Dicom/RemoveOldDataThreshold"), "-2147483648");
  TSettings again(dir.Path() + "a.cfg");
  EXPECT_EQ(again.GetWebSessionTimeoutDelta(), -120);
  EXPECT_EQ(again.GetDicomMaxImageCacheSize(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(again.GetDicomRemoveOldDataThreshold(), std::numeric_limits<int32_t>::min());
}

TEST(ConfigTypedReads, FloatWrittenWithThreeDecimals) {
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  struct Case {
    double value;
    const char* text;
  } cases[] = {{14.5, "14.500"}, {14, "14.000"},       {-1, "-1.000"},       {0.5, "0.500"},
               {0, "0.000"},     {1e6, "1000000.000"}, {2.0 / 3.0, "0.667"}, {-0.25, "-0.250"}};
  // Each round opens the file the round before has saved, so it also shows that an existing value
  // is replaced. Three decimals are always written, rounded where needed: 2.0 / 3.0 becomes
  // "0.667" and 14 becomes "14.000".
  for (const Case& c : cases) {
    TSettings s(file);
    s.SetStorageMoveToSecondary(c.value);
    s.SetDicomRemoveDataOlderThanDays(c.value);
    s.Save();
    EXPECT_EQ(SavedAttr(file, "Storage/MoveToSecondary"), c.text);
    EXPECT_EQ(SavedAttr(file, "Dicom/RemoveDataOlderThanDays"), c.text);
  }
}

TEST(ConfigTypedReads, FloatForms) {
  TTempDir dir;
  // -1.0 is the result for refused text and also the proper reading of "-1"; the other accepted
  // cases expect a different number. Words such as "nan" and "inf", and "1e999", which is too
  // large for a double, are refused although C's strtod would take them.
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"14.500", 14.5},
      {"14.5", 14.5},
      {"14", 14.0},
      {"-1", -1.0},
      {"0.5", 0.5},
      {".5", 0.5},
      {"+2.5", 2.5},
      {"1e1", 10.0},
      {"-0.250", -0.25},
      // Not numbers: -1.0.
      {"14,5", -1.0},
      {"abc", -1.0},
      {"", -1.0},
      {" 1", -1.0},
      {"1 ", -1.0},
      {"nan", -1.0},
      {"inf", -1.0},
      {"-inf", -1.0},
      {"1e999", -1.0},
      {"1.2.3", -1.0},
  };
  for (const Case& c : cases) {
    auto s = StoreWith(dir, std::string("<CONFIG><Storage MoveToSecondary=\"") + c.text +
                                "\"/><Dicom RemoveDataOlderThanDays=\"" + c.text + "\"/></CONFIG>");
    EXPECT_DOUBLE_EQ(s->GetStorageMoveToSecondary(), c.expected) << "'" << c.text << "'";
    EXPECT_DOUBLE_EQ(s->GetDicomRemoveDataOlderThanDays(), c.expected) << "'" << c.text << "'";
  }
  // A missing attribute reads the text "-1".
  auto s = StoreWith(dir, "<CONFIG><Storage/></CONFIG>");
  // Storage exists here without the attribute and Dicom does not exist at all; both give the same
  // default.
  EXPECT_EQ(s->GetStorageMoveToSecondary(), -1.0);
  EXPECT_EQ(s->GetDicomRemoveDataOlderThanDays(), -1.0);
}

TEST(ConfigTypedReads, FloatIgnoresTheLocale) {
  // With a null pointer setlocale only reports the current locale. The text it returns may be
  // overwritten by the next call, so it is copied before the locale is changed.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  std::string saved = previous ? previous : "C";
  // One locale with a decimal comma is enough; the second is tried only if the first is not
  // installed.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
    VR_TOOL_MISSING("no locale with a decimal comma installed");
  }
  TTempDir dir;
  {
    TSettings s(dir.Path() + "a.cfg");
    s.SetStorageMoveToSecondary(14.5);
    s.Save();
  }
  // A formatter that followed the locale would have written "14,500" here.
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Storage/MoveToSecondary"), "14.500");
  TSettings again(dir.Path() + "a.cfg");
  EXPECT_EQ(again.GetStorageMoveToSecondary(), 14.5);
  auto comma = StoreWith(dir, "<CONFIG><Storage MoveToSecondary=\"14,5\"/></CONFIG>", "b.cfg");
  // The opposite direction: "14,5" would be a number under this locale and must be refused all the
  // same.
  EXPECT_EQ(comma->GetStorageMoveToSecondary(), -1.0);
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(ConfigTypedReads, TextRoundTripsSpecialCharacters) {
  TTempDir dir;
  // Holds each character that needs care in an attribute: both kinds of quotes, angle brackets,
  // the ampersand, and letters of two and three bytes in UTF-8. A raw tab or line break in an
  // attribute is read back as a space by XML rules, so the text can only come back equal if those
  // two are escaped when written.
  const std::string value = "a \"quoted\" <tag> & 'x'\ttab\nline \xC3\xA4\xE2\x82\xAC";
  {
    TSettings s(dir.Path() + "a.cfg");
    s.SetDBPassword(value);
    s.Save();
  }
  pugi::xml_document doc;
  ParseSaved(dir.Path() + "a.cfg", doc);
  TSettings again(dir.Path() + "a.cfg");
  EXPECT_EQ(again.GetDBPassword(), value);
}

// The five predefined entities are followed by a decimal and a hexadecimal reference: 65 is A and
// hexadecimal 42 is B.
TEST(ConfigTypedReads, PredefinedEntitiesAndCharacterReferences) {
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG DataDir=\"a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;\"/>");
  EXPECT_EQ(s->GetDataDir(), "a&b<>\"'AB");
}

// --- Every write operation -------------------------------------------------------

TEST(ConfigWrites, EveryWriteOperationReachesItsKey) {
  // Sets almost every key to a value other than its default, lets the store go out of scope, and
  // reads everything through a new store. A setter that wrote to another key's path would show up
  // as a default or as a neighbour's value.
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  {
    TSettings s(file);
    s.SetDataDir("/d");
    s.SetAutoAddUsers(true);
    s.SetImporterPath("/imp");
    s.SetImporterStoreFailed(true);
    s.SetDBDatabase("db.fdb");
    s.SetDBHost("dbhost");
    s.SetDBUser("U");
    s.SetDBPassword("P");
    s.SetDicomAETitle("AE1");
    s.SetDicomAETitle2("AE2");
    s.SetDicomAcceptDuplicatedInstances(true);
    s.SetDicomCompress(true);
    s.SetDicomFastStorage(true);
    s.SetDicomInsertDates(true);
    s.SetDicomTestPatientsNameAndBirthdate(true);
    s.SetDicomPreview(true);
    s.SetDicomMaxImageCacheSize(1024);
    // 30.25 fits into three decimals and is exact in binary, so the comparison after the round
    // trip can ask for equality.
    s.SetDicomRemoveDataOlderThanDays(30.25);
    s.SetDicomRemoveOldDataThreshold(90);
    s.SetDicomVideoConverter("/usr/bin/ffmpeg");
    s.SetDicomServerBind(0, "1.1.1.1");
    s.SetDicomServerPort(0, "11112");
    s.SetDicomServerSSLEngine(0, true);
    s.SetDicomServerSSLCertificateFile(0, "d.crt");
    s.SetDicomServerSSLCertificateKeyFile(0, "d.key");
    s.SetHL7Enabled(true);
    s.SetHL7Bind("2.2.2.2");
    s.SetHL7Port("2576");
    s.SetHL7ApplicationName("APP");
    s.SetHL7FacilityName("FAC");
    s.SetSMTPServer("smtp.example");
    s.SetSMTPPort("587");
    s.SetSMTPUsername("mailuser");
    s.SetSMTPPassword("mailpass");
    s.SetSMTPConnectionSecurity("StartTLS");
    s.SetSMTPMailFrom("from@example");
    s.SetSMTPMailTo("to@example");
    s.SetSMTPSubject("Subj");
    s.SetSMTPOnError(false);
    s.SetStorageMoveToSecondary(7);
    s.SetWebLoginLayout("layouts/white/");
    s.SetWebSessionTimeoutDelta(3600);
    s.SetWebServerBind(0, "3.3.3.3");
    s.SetWebServerPort(0, "443");
    s.SetWebServerSSLEngine(0, true);
    s.SetWebServerSSLCertificateFile(0, "w.crt");
    s.SetWebServerSSLCertificateKeyFile(0, "w.key");
    EXPECT_TRUE(s.GetModified());
  }  // the destructor writes the changes out

  // The paths in the file are the documented key paths.
  EXPECT_EQ(SavedAttr(file, "DataDir"), "/d");
  EXPECT_EQ(SavedAttr(file, "DB/Host"), "dbhost");
  EXPECT_EQ(SavedAttr(file, "Dicom/Server0/SSLCertificateKeyFile"), "d.key");
  EXPECT_EQ(SavedAttr(file, "Web/Server0/Port"), "443");
  EXPECT_EQ(SavedAttr(file, "SMTP/ConnectionSecurity"), "StartTLS");
  EXPECT_EQ(SavedAttr(file, "Storage/MoveToSecondary"), "7.000");
  EXPECT_EQ(SavedAttr(file, "Dicom/RemoveDataOlderThanDays"), "30.250");

  TSettings s(file);
  EXPECT_EQ(s.GetDataDir(), "/d");
  EXPECT_TRUE(s.GetAutoAddUsers());
  EXPECT_EQ(s.GetImporterPath(), "/imp");
  EXPECT_TRUE(s.GetImporterStoreFailed());
  EXPECT_EQ(s.GetDBDatabase(), "db.fdb");
  EXPECT_EQ(s.GetDBHost(), "dbhost");
  EXPECT_EQ(s.GetDBUser(), "U");
  EXPECT_EQ(s.GetDBPassword(), "P");
  EXPECT_EQ(s.GetDicomAETitle(), "AE1");
  EXPECT_EQ(s.GetDicomAETitle2(), "AE2");
  EXPECT_TRUE(s.GetDicomAcceptDuplicatedInstances());
  EXPECT_TRUE(s.GetDicomCompress());
  EXPECT_TRUE(s.GetDicomFastStorage());
  EXPECT_TRUE(s.GetDicomInsertDates());
  EXPECT_TRUE(s.GetDicomTestPatientsNameAndBirthdate());
  EXPECT_TRUE(s.GetDicomPreview());
  EXPECT_EQ(s.GetDicomMaxImageCacheSize(), 1024);
  EXPECT_EQ(s.GetDicomRemoveDataOlderThanDays(), 30.25);
  EXPECT_EQ(s.GetDicomRemoveOldDataThreshold(), 90);
  EXPECT_EQ(s.GetDicomVideoConverter(), "/usr/bin/ffmpeg");
  EXPECT_EQ(s.GetDicomServerBind(0), "1.1.1.1");
  EXPECT_EQ(s.GetDicomServerPort(0), "11112");
  EXPECT_TRUE(s.GetDicomServerSSLEngine(0));
  EXPECT_EQ(s.GetDicomServerSSLCertificateFile(0), "d.crt");
  EXPECT_EQ(s.GetDicomServerSSLCertificateKeyFile(0), "d.key");
  EXPECT_TRUE(s.GetHL7Enabled());
  EXPECT_EQ(s.GetHL7Bind(), "2.2.2.2");
  EXPECT_EQ(s.GetHL7Port(), "2576");
  EXPECT_EQ(s.GetHL7ApplicationName(), "APP");
  EXPECT_EQ(s.GetHL7FacilityName(), "FAC");
  EXPECT_EQ(s.GetSMTPServer(), "smtp.example");
  EXPECT_EQ(s.GetSMTPPort(), "587");
  EXPECT_EQ(s.GetSMTPUsername(), "mailuser");
  EXPECT_EQ(s.GetSMTPPassword(), "mailpass");
  EXPECT_EQ(s.GetSMTPConnectionSecurity(), "StartTLS");
  EXPECT_EQ(s.GetSMTPMailFrom(), "from@example");
  EXPECT_EQ(s.GetSMTPMailTo(), "to@example");
  EXPECT_EQ(s.GetSMTPSubject(), "Subj");
  EXPECT_FALSE(s.GetSMTPOnError());
  EXPECT_EQ(s.GetStorageMoveToSecondary(), 7.0);
  EXPECT_EQ(s.GetWebLoginLayout(), "layouts/white/");
  EXPECT_EQ(s.GetWebSessionTimeoutDelta(), 3600);
  EXPECT_EQ(s.GetWebServerBind(0), "3.3.3.3");
  EXPECT_EQ(s.GetWebServerPort(0), "443");
  EXPECT_TRUE(s.GetWebServerSSLEngine(0));
  EXPECT_EQ(s.GetWebServerSSLCertificateFile(0), "w.crt");
  EXPECT_EQ(s.GetWebServerSSLCertificateKeyFile(0), "w.key");
  // Setting Bind for number 0 has turned both servers into counted instances.
  EXPECT_EQ(s.GetWebServerCount(), 1);
  EXPECT_EQ(s.GetDicomServerCount(), 1);
}

// A write creates the elements missing on its path and appends them behind the existing ones: SMTP
// comes after Web, and Server3 becomes the last child of Dicom without Server0 to Server2 being
// created.
TEST(ConfigWrites, WriteCreatesMissingElementsAsLastChildren) {
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG><Dicom AETitle=\"X\"/><Web/></CONFIG>");
  s->SetSMTPServer("mail");
  s->SetDicomServerPort(3, "105");
  s->Save();
  pugi::xml_document doc;
  ParseSaved(dir.Path() + "a.cfg", doc);
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "CONFIG");
  EXPECT_STREQ(root.last_child().name(), "SMTP");
  EXPECT_STREQ(root.child("Dicom").last_child().name(), "Server3");
  EXPECT_STREQ(root.child("Dicom").attribute("AETitle").value(), "X");
  EXPECT_EQ(s->GetDicomServerCount(), 0) << "Server3 has no Bind";
}

// --- Instances -------------------------------------------------------------------

TEST(ConfigInstances, CountSkipsGapsAndEmptyBinds) {
  // An instance counts when its number is between 0 and 63 and its Bind is not empty; gaps between
  // the numbers do not matter. Under Dicom this leaves Server0, Server3 and Server63. "Server01"
  // is a different element name and not another spelling of Server1.
  TTempDir dir;
  auto s =
      StoreWith(dir,
                "<CONFIG><Web>"
                "<Server0 Bind=\"0.0.0.0\"/><Server2 Bind=\"10.0.0.2\"/>"
                "</Web><Dicom>"
                "<Server0 Bind=\"a\"/><Server1 Bind=\"\" Port=\"105\"/><Server3 Bind=\"b\"/>"
                "<Server63 Bind=\"c\"/><Server64 Bind=\"d\"/><Server100 Bind=\"e\"/><Server01 Bind=\"f\"/>"
                "</Dicom></CONFIG>");
  EXPECT_EQ(s->GetWebServerCount(), 2) << "Server0 and Server2, no Server1";
  EXPECT_EQ(s->GetDicomServerCount(), 3) << "Server0, Server3 and Server63; not the empty Server1, not "
                                            "Server64 and above, not Server01";
  // The limit of 64 applies to counting only; a direct read still reaches the element.
  EXPECT_EQ(s->GetDicomServerBind(64), "d");
}

// Writes 65 instances, 0 to 64. The count stops at 64, while the last one can still be read by its
// number.
TEST(ConfigInstances, CountReachesSixtyFour) {
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  for (int n = 0; n <= 64; ++n) s.SetWebServerBind(n, "h" + std::to_string(n));
  EXPECT_EQ(s.GetWebServerCount(), 64);
  EXPECT_EQ(s.GetWebServerBind(64), "h64");
}

// Such a write is neither refused nor dropped: it is stored and saved, but no count includes it.
TEST(ConfigInstances, WriteToNumberSixtyFourStaysInvisible) {
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  s.SetWebServerBind(0, "a");
  s.SetWebServerBind(64, "x");
  s.SetDicomServerBind(64, "y");
  EXPECT_EQ(s.GetWebServerCount(), 1);
  EXPECT_EQ(s.GetDicomServerCount(), 0);
  s.Save();
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Web/Server64/Bind"), "x");
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Dicom/Server64/Bind"), "y");
}

// Deleting number 0 of three copies 1 onto 0 and 2 onto 1, then removes element 2. Values are
// copied as they are read, so a key that Server1 lacks arrives in Server0 as its written-out
// default and does not leave Server0's old value behind.
TEST(ConfigInstances, DeleteFirstOfThreeMovesTheOthersDown) {
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  auto s =
      StoreWith(dir,
                "<CONFIG><Web>"
                "<Server0 Bind=\"10.0.0.0\" Port=\"8000\" SSLEngine=\"True\" SSLCertificateFile=\"0.crt\" "
                "SSLCertificateKeyFile=\"0.key\"/>"
                "<Server1 Bind=\"10.0.0.1\"/>"
                "<Server2 Bind=\"10.0.0.2\" Port=\"8002\" SSLEngine=\"true\" SSLCertificateFile=\"2.crt\" "
                "SSLCertificateKeyFile=\"2.key\"/>"
                "</Web></CONFIG>");
  s->DeleteWebServer(0);
  EXPECT_TRUE(s->GetModified());
  EXPECT_EQ(s->GetWebServerCount(), 2);
  // The deletion so far exists only in memory, so the file still holds the old Server0.
  EXPECT_EQ(ReadFile(file).find("Server0 Bind=\"10.0.0.0\"") != std::string::npos, true)
      << "nothing reaches the file before the next write-out";
  s->Save();

  pugi::xml_document doc;
  ParseSaved(file, doc);
  pugi::xml_node web = doc.document_element().child("Web");
  EXPECT_FALSE(web.child("Server2")) << "the element of number c - 1 is removed";
  // Server1's values, with the defaults written out where it lacked them.
  pugi::xml_node s0 = web.child("Server0");
  EXPECT_STREQ(s0.attribute("Bind").value(), "10.0.0.1");
  EXPECT_STREQ(s0.attribute("Port").value(), "80");
  EXPECT_STREQ(s0.attribute("SSLEngine").value(), "False");
  // pugixml gives an empty text for a missing attribute as well, so its presence is checked before
  // its value.
  ASSERT_TRUE(s0.attribute("SSLCertificateFile"));
  EXPECT_STREQ(s0.attribute("SSLCertificateFile").value(), "");
  ASSERT_TRUE(s0.attribute("SSLCertificateKeyFile"));
  EXPECT_STREQ(s0.attribute("SSLCertificateKeyFile").value(), "");
  // Server2's values, the boolean written as "True".
  pugi::xml_node s1 = web.child("Server1");
  EXPECT_STREQ(s1.attribute("Bind").value(), "10.0.0.2");
  EXPECT_STREQ(s1.attribute("Port").value(), "8002");
  // Server2 had "true"; the copy reads a boolean and writes it anew, hence the capital letter.
  EXPECT_STREQ(s1.attribute("SSLEngine").value(), "True");
  EXPECT_STREQ(s1.attribute("SSLCertificateFile").value(), "2.crt");
  EXPECT_STREQ(s1.attribute("SSLCertificateKeyFile").value(), "2.key");
}

TEST(ConfigInstances, DeleteCopiesKeyByKeyInThePartsOrder) {
  // Instance 0 holds only Bind; the attributes that the copy creates are
  // appended in the order Port, (Bind exists), SSLEngine, SSLCertificateFile,
  // SSLCertificateKeyFile.
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  auto s =
      StoreWith(dir,
                "<CONFIG><Dicom><Server0 Bind=\"a\"/>"
                "<Server1 SSLCertificateKeyFile=\"k\" SSLCertificateFile=\"c\" SSLEngine=\"TRUE\" Port=\"1\" "
                "Bind=\"b\"/></Dicom></CONFIG>");
  s->DeleteDicomServer(0);
  s->Save();
  pugi::xml_document doc;
  ParseSaved(file, doc);
  pugi::xml_node s0 = doc.document_element().child("Dicom").child("Server0");
  EXPECT_EQ(AttributeNames(s0), (std::vector<std::string>{"Bind", "Port", "SSLEngine", "SSLCertificateFile",
                                                          "SSLCertificateKeyFile"}));
  EXPECT_STREQ(s0.attribute("SSLEngine").value(), "True");
  EXPECT_FALSE(doc.document_element().child("Dicom").child("Server1"));
  EXPECT_EQ(s->GetDicomServerCount(), 1);
}

// Number 0 lies below the deleted one and keeps its values. Server2 moves to 1, and since it had
// no Port, the Dicom default 104 is written there in place of the old "2".
TEST(ConfigInstances, DeleteMiddleWritesDicomDefaultPort) {
  TTempDir dir;
  auto s = StoreWith(dir,
                     "<CONFIG><Dicom><Server0 Bind=\"a\" Port=\"1\"/><Server1 Bind=\"b\" Port=\"2\"/>"
                     "<Server2 Bind=\"c\"/></Dicom></CONFIG>");
  s->DeleteDicomServer(1);
  EXPECT_EQ(s->GetDicomServerCount(), 2);
  EXPECT_EQ(s->GetDicomServerBind(0), "a");
  EXPECT_EQ(s->GetDicomServerPort(0), "1");
  EXPECT_EQ(s->GetDicomServerBind(1), "c");
  s->Save();
  EXPECT_EQ(SavedAttr(s->GetFileName(), "Dicom/Server1/Port"), "104");
  EXPECT_EQ(SavedAttr(s->GetFileName(), "Dicom/Server2/Bind"), "<missing>");
}

// With nothing above the deleted number there is nothing to copy. Any copy onto Server0 would have
// written its missing keys out as defaults, so a lone Bind proves that it was not touched.
TEST(ConfigInstances, DeleteHighestRemovesItsElementAndMovesNothing) {
  TTempDir dir;
  const std::string content =
      "<CONFIG><Web><Server0 Bind=\"a\"/><Server1 Bind=\"b\" Port=\"81\"/></Web></CONFIG>";
  auto s = StoreWith(dir, content);
  s->DeleteWebServer(1);
  EXPECT_EQ(s->GetWebServerCount(), 1);
  s->Save();
  pugi::xml_document doc;
  ParseSaved(s->GetFileName(), doc);
  pugi::xml_node web = doc.document_element().child("Web");
  EXPECT_FALSE(web.child("Server1"));
  EXPECT_EQ(AttributeNames(web.child("Server0")), std::vector<std::string>{"Bind"}) << "nothing copied";
}

TEST(ConfigInstances, DeleteWithAGapFollowsThePartLiterally) {
  // Server0 and Server2 (count 2): deleting 0 copies the missing Server1 (its
  // defaults) onto 0 and finds no Server1 to remove.
  TTempDir dir;
  auto s =
      StoreWith(dir, "<CONFIG><Web><Server0 Bind=\"a\" Port=\"1\"/><Server2 Bind=\"c\"/></Web></CONFIG>");
  s->DeleteWebServer(0);
  EXPECT_EQ(s->GetWebServerBind(0), "0.0.0.0");
  EXPECT_EQ(s->GetWebServerPort(0), "80");
  EXPECT_EQ(s->GetWebServerBind(2), "c");
  EXPECT_EQ(s->GetWebServerCount(), 2);
}

TEST(ConfigInstances, DeleteOutsideTheRangeDoesNothing) {
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG><Web><Server0 Bind=\"a\"/><Server1 Bind=\"b\"/></Web></CONFIG>");
  // The Web list has two instances, so 2 is the first number past its end; the Dicom list is
  // empty, so there each of these numbers is out of range. No error is raised and the modified
  // mark stays off.
  for (int n : {-1, 2, 5, 64}) {
    s->DeleteWebServer(n);
    s->DeleteDicomServer(n);
  }
  EXPECT_FALSE(s->GetModified());
  EXPECT_EQ(s->GetWebServerCount(), 2);
  EXPECT_EQ(s->GetWebServerBind(1), "b");
}

TEST(ConfigInstances, OperationsAreWholeUnderConcurrency) {
  // One thread appends an instance and deletes the first, over and over, so
  // that the count is always 3 between its operations and 4 in between; the
  // readers never see anything else, and a delete is never seen half done.
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  // All instances carry the same Bind, so a reader may see "h" at number 0 at any moment,
  // whichever instance has just moved there. Any other text would be a half-finished move.
  for (int n = 0; n < 3; ++n) s.SetWebServerBind(n, "h");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        int c = s.GetWebServerCount();
        if (c != 3 && c != 4) ++bad;
        if (s.GetWebServerBind(0) != "h") ++bad;
        (void)s.GetDicomAETitle();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Asking for the count and writing are two separate calls. The number stays right in between
    // because this is the only thread that changes the store.
    s.SetWebServerBind(s.GetWebServerCount(), "h");
    s.DeleteWebServer(0);
  }
  // The readers must have ended before `bad` is judged and before the store they use is destroyed.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(s.GetWebServerCount(), 3);
}

// --- Binding, write-out and the modified mark ------------------------------------

TEST(ConfigBinding, EqualWriteDoesNotMarkOtherWriteDoesSaveClears) {
  // The mark follows changes of the document, not calls: writing the text already stored leaves it
  // off, and only a different text turns it on. A successful Save turns it off again.
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG><Dicom AETitle=\"AE\" Compress=\"True\" PreviewSize=\"64\"/></CONFIG>");
  s->SetDicomAETitle("AE");
  s->SetDicomCompress(true);
  EXPECT_FALSE(s->GetModified()) << "equal values change nothing";
  s->SetDicomAETitle("OTHER");
  EXPECT_TRUE(s->GetModified());
  s->Save();
  EXPECT_FALSE(s->GetModified());
  EXPECT_EQ(SavedAttr(s->GetFileName(), "Dicom/AETitle"), "OTHER");
  EXPECT_EQ(SavedAttr(s->GetFileName(), "Dicom/PreviewSize"), "64") << "other values are kept";
}

// The value equals what a read would give anyway, but the comparison is made with the attribute
// and not with the default. A default set on purpose is therefore saved and keeps its value in the
// file.
TEST(ConfigBinding, EqualToTheDefaultStillWritesAMissingAttribute) {
  TTempDir dir;
  TSettings s(dir.Path() + "a.cfg");
  s.SetDicomAETitle("VideRivoza");
  EXPECT_TRUE(s.GetModified()) << "the attribute did not exist";
  s.Save();
  EXPECT_EQ(SavedAttr(dir.Path() + "a.cfg", "Dicom/AETitle"), "VideRivoza");
}

TEST(ConfigBinding, BooleanWriteComparesTheText) {
  // "true" is stored; writing true writes "True", a different text.
  TTempDir dir;
  auto s = StoreWith(dir, "<CONFIG AutoAddUsers=\"true\"/>");
  s->SetAutoAddUsers(true);
  EXPECT_TRUE(s->GetModified());
}

TEST(ConfigBinding, NothingReachesTheFileBeforeTheWriteOut) {
  TTempDir dir;
  const std::string content = "<CONFIG DataDir=\"/old\"/>";
  auto s = StoreWith(dir, content);
  s->SetDataDir("/new");
  // Compares the whole text and not just the one value, so even a harmless rewrite of the file
  // would be noticed.
  EXPECT_EQ(ReadFile(s->GetFileName()), content);
  s->Save();
  EXPECT_EQ(SavedAttr(s->GetFileName(), "DataDir"), "/new");
}

TEST(ConfigBinding, SameNameDoesNotReadAgainEmptyNameThenSameDoes) {
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  auto s = StoreWith(dir, "<CONFIG DataDir=\"/one\"/>");
  // Changes the file behind the store's back. Binding the same name again does nothing, so the new
  // text is seen only after the store has been bound to the empty name in between.
  WriteFile(file, "<CONFIG DataDir=\"/two\"/>");
  s->SetFileName(file);
  EXPECT_EQ(s->GetDataDir(), "/one") << "not read again";
  s->SetFileName("");
  EXPECT_EQ(s->GetFileName(), "");
  EXPECT_EQ(s->GetDataDir(), "/data") << "empty document: defaults";
  s->SetFileName(file);
  EXPECT_EQ(s->GetDataDir(), "/two");
  EXPECT_EQ(s->GetFileName(), file);
}

TEST(ConfigBinding, OtherNameWritesTheOldFileFirst) {
  TTempDir dir;
  const std::string a = dir.Path() + "a.cfg";
  const std::string b = dir.Path() + "b.cfg";
  WriteFile(b, "<CONFIG DataDir=\"/b\"/>");
  auto s = StoreWith(dir, "<CONFIG DataDir=\"/a\"/>");
  s->SetDataDir("/a2");
  // Changing the name first saves the pending change to the file bound until now, then reads the
  // new one. The order matters: /a2 has to end up in a.cfg, and b.cfg has to keep its own value.
  s->SetFileName(b);
  EXPECT_EQ(SavedAttr(a, "DataDir"), "/a2");
  EXPECT_FALSE(s->GetModified());
  EXPECT_EQ(s->GetFileName(), b);
  EXPECT_EQ(s->GetDataDir(), "/b");
}

// Without a file the store works in memory. The mark stays on after Save because the change has
// not been written anywhere.
TEST(ConfigBinding, EmptyNameHoldsChangesButWritesNothing) {
  TTempDir dir;
  TSettings s("");
  EXPECT_EQ(s.GetFileName(), "");
  s.SetDataDir("/x");
  EXPECT_TRUE(s.GetModified());
  EXPECT_EQ(s.GetDataDir(), "/x");
  s.Save();
  EXPECT_TRUE(s.GetModified()) << "no file bound: Save does nothing";
  s.SetFileName("");
  EXPECT_EQ(s.GetDataDir(), "/x") << "the same (empty) name does nothing";
  // Binding a name drops the unbound changes (no file was bound to take them).
  s.SetFileName(dir.Path() + "a.cfg");
  EXPECT_EQ(s.GetDataDir(), "/data");
  EXPECT_FALSE(s.GetModified());
  // The dropped change must not reach the newly bound file either; binding alone creates no file.
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
}

TEST(ConfigBinding, ReloadSequenceReadsChangesMadeOnDisk) {
  // A reload: Save, SetFileName(""), ..., SetFileName(file).
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  auto s = StoreWith(dir, "<CONFIG><HL7 Port=\"1\"/></CONFIG>");
  s->SetHL7Bind("127.0.0.1");
  s->Save();
  s->SetFileName("");
  // While no name is bound the store gives defaults, not the values of the file it had before.
  EXPECT_EQ(s->GetHL7Bind(), "0.0.0.0");
  std::string text = ReadFile(file);
  // The edit replaces the 8 characters of the Port attribute in the text the store saved itself.
  // It relies on that attribute being written with double quotes and without spaces around the
  // equals sign.
  text.replace(text.find("Port=\"1\""), 8, "Port=\"2\"");
  WriteFile(file, text);
  s->SetFileName(file);
  EXPECT_EQ(s->GetHL7Port(), "2");
  // The value saved before the reload is still there beside the one edited on disk.
  EXPECT_EQ(s->GetHL7Bind(), "127.0.0.1");
}

// Binding a missing file and changing a value leave the disk alone; it is the first Save that
// creates the file.
TEST(ConfigBinding, MissingFileIsCreatedByTheFirstWriteOut) {
  TTempDir dir;
  const std::string file = dir.Path() + "new.cfg";
  TSettings s(file);
  EXPECT_FALSE(platform::FileExists(file));
  s.SetSMTPPassword("secret");
  s.Save();
  EXPECT_TRUE(platform::FileExists(file));
  EXPECT_EQ(SavedAttr(file, "SMTP/Password"), "secret");
}

TEST(ConfigBinding, SavedFileIsWellFormedWithMode600AndNoTemporaryLeft) {
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  WriteFile(file, "<!-- kept --><CONFIG DataDir=\"/d\"><DB Password=\"p\"/></CONFIG>");
  // The file starts with mode 0644 and the umask is cleared, so the 0600 found afterwards comes
  // neither from the old file nor from the umask; the store has to set it.
  chmod(file.c_str(), 0644);
  mode_t old = umask(0);
  {
    TSettings s(file);
    s.SetDBPassword("new password");
    s.Save();
  }
  // The umask belongs to the whole process and is restored before the checks.
  umask(old);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"a.cfg"});
  pugi::xml_document doc;
  ParseSaved(file, doc);
  EXPECT_STREQ(doc.document_element().name(), "CONFIG");
  EXPECT_STREQ(doc.document_element().attribute("DataDir").value(), "/d");
  EXPECT_STREQ(doc.document_element().child("DB").attribute("Password").value(), "new password");
  std::string text = ReadFile(file);
  // rfind from position 0 finds the text only at the very start. The file had no XML declaration
  // before, so the store has added one.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<!-- kept -->"), std::string::npos) << "comments survive";

  // Our own reader takes it back, too.
  TSettings again(file);
  EXPECT_EQ(again.GetDBPassword(), "new password");
}

TEST(ConfigBinding, SavedFileIsWellFormedForAnIndependentParser) {
  // The check: python3 -c 'import sys,xml.dom.minidom as m;m.parse(sys.argv[1])' f
  if (std::system("python3 -c 'import xml.dom.minidom' >/dev/null 2>&1") != 0) VR_TOOL_MISSING("no python3");
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  {
    // The value mixes characters that need escaping with a UTF-8 letter. The block ends before the
    // parser starts, because it is the destructor that writes the file.
    TSettings s(file);
    s.SetDataDir("a\"<>&'\n\xC3\xA4");
    s.SetWebServerBind(0, "0.0.0.0");
    s.SetStorageMoveToSecondary(1.5);
  }
  // The exit status is that of the Python script, which ends with an error if the parser raises.
  std::string cmd = "python3 -c 'import sys,xml.dom.minidom as m;m.parse(sys.argv[1])' '" + file + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(file);
}

// The write-out follows the link and replaces the file it points to. Replacing the link itself
// would leave the real configuration in etc/ with its old content.
TEST(ConfigBinding, SymbolicLinkStaysAndItsTargetIsReplaced) {
  TTempDir dir;
  ASSERT_EQ(mkdir((dir.Path() + "etc").c_str(), 0700), 0);
  const std::string target = dir.Path() + "etc/real.cfg";
  const std::string link = dir.Path() + "link.cfg";
  WriteFile(target, "<CONFIG DataDir=\"/old\"/>");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  {
    TSettings s(link);
    EXPECT_EQ(s.GetDataDir(), "/old");
    s.SetDataDir("/new");
    s.Save();
  }
  struct stat st {};
  // lstat looks at the link and not at its target, so it can tell whether a plain file has taken
  // the link's place.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(SavedAttr(target, "DataDir"), "/new");
  EXPECT_EQ(ModeOf(target), 0600u);
  // The target's folder holds nothing else afterwards, so no temporary file was left beside it.
  EXPECT_EQ(FilesIn(dir.Path() + "etc"), std::vector<std::string>{"real.cfg"});
}

// The folder in the path does not exist, so the store can be bound and changed but not saved. The
// failure must cost nothing: the value and the mark remain, and the same store succeeds once the
// folder is there.
TEST(ConfigBinding, FailedWriteOutRaisesAndKeepsTheMark) {
  TTempDir dir;
  const std::string file = dir.Path() + "missing/a.cfg";
  TSettings s(file);
  s.SetDicomAETitle("KEEP");
  EXPECT_THROW(s.Save(), EConfigError);
  EXPECT_TRUE(s.GetModified());
  EXPECT_EQ(s.GetDicomAETitle(), "KEEP");
  // A later write-out tries again.
  ASSERT_EQ(mkdir((dir.Path() + "missing").c_str(), 0700), 0);
  s.Save();
  EXPECT_FALSE(s.GetModified());
  EXPECT_EQ(SavedAttr(file, "Dicom/AETitle"), "KEEP");
}

TEST(ConfigBinding, FailedWriteOutLeavesTheOldFileWhole) {
  // A name of 250 characters exists, but the temporary name beside it is too
  // long: the write-out fails after the file was bound (works as root too).
  TTempDir dir;
  const std::string file = dir.Path() + std::string(250, 'c');
  const std::string content = "<CONFIG DataDir=\"/old\"/>";
  WriteFile(file, content);
  ASSERT_EQ(ReadFile(file), content);
  TSettings s(file);
  s.SetDataDir("/new");
  try {
    s.Save();
    FAIL() << "the write-out should fail";
  } catch (const EConfigError& e) {
    // The message has to name the file, so that whoever reads it knows which write-out failed.
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  EXPECT_TRUE(s.GetModified());
  EXPECT_EQ(ReadFile(file), content);
  // Only the old file is left, without a partly written one next to it.
  EXPECT_EQ(FilesIn(dir.Path()).size(), 1u);
}

TEST(ConfigBinding, OtherNameWhoseOldWriteOutFailsRaisesAndStays) {
  TTempDir dir;
  const std::string bad = dir.Path() + "missing/a.cfg";
  const std::string other = dir.Path() + "b.cfg";
  WriteFile(other, "<CONFIG DataDir=\"/b\"/>");
  TSettings s(bad);
  s.SetDataDir("/pending");
  // The old file is written before anything about the binding changes, so a failure there leaves
  // the store as it was: old name, mark on, pending value in memory. When the test ends, the
  // destructor's own attempt fails quietly.
  EXPECT_THROW(s.SetFileName(other), EConfigError);
  EXPECT_EQ(s.GetFileName(), bad);
  EXPECT_TRUE(s.GetModified());
  EXPECT_EQ(s.GetDataDir(), "/pending");
}

// No Save is called: leaving the scope is enough, and the file gets the same mode as with an
// explicit Save.
TEST(ConfigBinding, DestructorWritesPendingChanges) {
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  {
    TSettings s(file);
    s.SetHL7FacilityName("FAC");
  }
  EXPECT_EQ(SavedAttr(file, "HL7/FacilityName"), "FAC");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(ConfigBinding, DestructorSwallowsAFailedWriteOut) {
  TTempDir dir;
  // The destructor runs inside the checked block. Destructors are noexcept by default, so an error
  // leaving it would end the program instead of reaching a caller.
  EXPECT_NO_THROW({
    TSettings s(dir.Path() + "missing/a.cfg");
    s.SetHL7FacilityName("FAC");
  });
}

TEST(ConfigBinding, DefaultFileOfTheProgram) {
  TTempDir dir;
  // Moves the common data folder into the temporary one, so the default names are found there and
  // not in the system's folders. It applies to the whole process and is reset at the end of the
  // test.
  platform::SetCommonAppDataDir(dir.Path());
  const std::string folder = dir.Path() + platform::ExecutableBaseName() + "/";
  const std::string file = folder + platform::ExecutableBaseName() + ".cfg";
  EXPECT_EQ(DefaultConfigFileName(), file);
  EXPECT_EQ(GetAppDataCertsDir(), folder + "certs/");
  {
    // Without an argument the store binds to the program's default file, even if neither the file
    // nor its folder exists yet.
    TSettings missing;
    EXPECT_EQ(missing.GetFileName(), file);
    EXPECT_EQ(missing.GetDataDir(), "/data");
  }
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  WriteFile(file, "<CONFIG DataDir=\"/default\"/>");
  {
    TSettings s;
    EXPECT_EQ(s.GetFileName(), file);
    EXPECT_EQ(s.GetDataDir(), "/default");
  }
  // A default file that is not a configuration: no error, no binding, and
  // the file stays as it was.
  WriteFile(file, "<OTHER/>");
  {
    // Only the default file is treated this leniently; a file given by name with the wrong root
    // raises. As the store ends up bound to no file, the change made here is lost with it and the
    // foreign file is not overwritten.
    TSettings s;
    EXPECT_EQ(s.GetFileName(), "");
    EXPECT_EQ(s.GetDataDir(), "/data");
    s.SetDataDir("/x");
  }
  EXPECT_EQ(ReadFile(file), "<OTHER/>");
  platform::SetCommonAppDataDir("");
}

// Both folders end with a slash, so a file name can be appended to them directly.
TEST(ConfigBinding, CertificateFolders) {
  EXPECT_EQ(GetExeCertsDir(), platform::ExecutableDir() + "certs/");
  EXPECT_EQ(GetAppDataCertsDir(), platform::ProgramAppDataDir() + "certs/");
  EXPECT_EQ(GetAppDataCertsDir().back(), '/');
  EXPECT_EQ(GetExeCertsDir().back(), '/');
}

TEST(ConfigBinding, ProcessWideInstance) {
  // The test main creates it bound to no file.
  EXPECT_EQ(Settings().GetFileName(), "");
  EXPECT_EQ(Settings().GetDicomAETitle(), "VideRivoza");
  DestroyGlobalSettings();
  // After the instance is destroyed the access raises, rather than creating a new one on demand.
  EXPECT_THROW(Settings(), std::logic_error);
  // Creates the instance again, bound to no file as before, because later tests in the same
  // process may use it.
  CreateGlobalSettings("");
  EXPECT_EQ(Settings().GetFileName(), "");
}

// --- Bad files ----------------------------------------------------------------------

TEST(ConfigBadFiles, NotWellFormedRaisesAndLeavesTheFileUntouched) {
  // Covers unfinished tags, empty files, text or a second root outside the root element, duplicate
  // and unquoted attributes, bare "<" and "&", and entities that XML itself does not define, such
  // as nbsp.
  const char* bad[] = {
      "<CONFIG",
      "<CONFIG DataDir=\"/x\">",
      "<CONFIG></Other>",
      "",
      "   \n",
      "not xml at all",
      "<CONFIG/><CONFIG/>",
      "junk<CONFIG/>",
      "<CONFIG/>junk",
      "<CONFIG DataDir=\"a\" DataDir=\"b\"/>",
      "<CONFIG DataDir=\"a<b\"/>",
      "<CONFIG DataDir=\"&unknown;\"/>",
      "<CONFIG DataDir=\"a & b\"/>",
      "<CONFIG><Dicom>&nbsp;</Dicom></CONFIG>",
      "<CONFIG DataDir=/x/>",
  };
  for (const char* content : bad) {
    TTempDir dir;
    const std::string good = dir.Path() + "good.cfg";
    const std::string file = dir.Path() + "bad.cfg";
    WriteFile(good, "<CONFIG DataDir=\"/good\"/>");
    WriteFile(file, content);
    // The first way to meet a bad file: the constructor raises and there is no store at all. The
    // rest of the round takes the second way, an existing store that is asked to change to the bad
    // file.
    EXPECT_THROW(TSettings{file}, EConfigError) << "'" << content << "'";

    TSettings s(good);
    s.SetDicomAETitle("PENDING");
    try {
      s.SetFileName(file);
      ADD_FAILURE() << "no error for '" << content << "'";
    } catch (const EConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    // The store keeps its document and binding; its pending change was
    // written to the file bound before.
    EXPECT_EQ(s.GetFileName(), good);
    EXPECT_EQ(s.GetDataDir(), "/good");
    EXPECT_FALSE(s.GetModified());
    EXPECT_EQ(SavedAttr(good, "Dicom/AETitle"), "PENDING");
    // The store remains usable after the failure: further changes go to the good file, to which it
    // is still bound.
    s.SetSMTPServer("later");
    s.Save();
    EXPECT_EQ(ReadFile(file), content) << "the bad file stays untouched";
    // Binding the bad name again tries again.
    EXPECT_THROW(s.SetFileName(file), EConfigError);
  }
}

TEST(ConfigBadFiles, ReaderErrorTellsWhere) {
  TTempDir dir;
  // Dicom is still open when the closing tag of CONFIG appears on the third line, and that is the
  // place the message has to name, not the line where Dicom was opened.
  WriteFile(dir.Path() + "a.cfg", "<CONFIG>\n  <Dicom>\n</CONFIG>\n");
  try {
    TSettings s(dir.Path() + "a.cfg");
    FAIL();
  } catch (const EConfigError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("line 3"), std::string::npos) << text;
    EXPECT_NE(text.find("mismatch"), std::string::npos) << text;
    EXPECT_EQ(e.ClassName(), "EConfigError");
  }
}

TEST(ConfigBadFiles, WrongRootRaisesTheExactMessage) {
  // The root's name must match exactly: a different word, lower case and a longer name that merely
  // begins with CONFIG are all refused, although each text is well-formed.
  for (const char* content : {"<OTHER DataDir=\"/x\"/>", "<config/>", "<CONFIGX/>"}) {
    TTempDir dir;
    const std::string file = dir.Path() + "a.cfg";
    WriteFile(file, content);
    try {
      TSettings s(file);
      ADD_FAILURE() << content;
    } catch (const EConfigError& e) {
      EXPECT_STREQ(e.what(), "XML file has wrong root element name");
    }
    // Starts from a store without a file, so the failed binding must leave it with the empty name
    // and the defaults; the DataDir of the refused file must not show through.
    TSettings s("");
    EXPECT_THROW(s.SetFileName(file), EConfigError);
    EXPECT_EQ(s.GetFileName(), "");
    EXPECT_EQ(s.GetDataDir(), "/data");
    EXPECT_EQ(ReadFile(file), content);
  }
}

TEST(ConfigBadFiles, WellFormedExtrasAreAccepted) {
  TTempDir dir;
  // A byte order mark, a processing instruction, comments on both sides of the root, CDATA, loose
  // text and an unknown element are all skipped over, and the attribute in single quotes is read
  // like any other.
  auto s = StoreWith(dir,
                     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!-- comment -->\n<?pi data?>\n"
                     "<CONFIG DataDir='/single'><![CDATA[ <x> ]]>text<Other/></CONFIG>\n<!-- after -->\n");
  EXPECT_EQ(s->GetDataDir(), "/single");
}

TEST(ConfigBadFiles, UnreadableFileRaises) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TTempDir dir;
  const std::string file = dir.Path() + "a.cfg";
  WriteFile(file, "<CONFIG/>");
  chmod(file.c_str(), 0);
  // A file that exists but cannot be read is an error, unlike a missing file, which gives the
  // defaults.
  EXPECT_THROW(TSettings{file}, EConfigError);
}

// --- Choosing the configuration file ------------------------------------------------

TEST(ConfigChooseFile, SecondOfTwoOrMoreParametersUnchanged) {
  TTempDir dir;
  // The file beside the program exists here, so the results show that a second parameter goes
  // first. It is returned as given: a relative path is not joined to the folder, and an empty text
  // stays empty.
  WriteFile(dir.Path() + "server.cfg", "<CONFIG/>");
  EXPECT_EQ(ChooseConfigFile({"--run", "/tmp/a/a.cfg"}, dir.Path()), "/tmp/a/a.cfg");
  EXPECT_EQ(ChooseConfigFile({"-r", "rel/x.conf", "more"}, dir.Path()), "rel/x.conf");
  EXPECT_EQ(ChooseConfigFile({"-r", ""}, dir.Path()), "");
  EXPECT_EQ(ChooseConfigFile({"--run", "/tmp/a/a.cfg"}), "/tmp/a/a.cfg");
}

// A lone parameter such as "--run" names no file and is treated like none. The choice then depends
// on server.cfg alone: once it exists it is taken, otherwise the other name is returned without a
// check that it exists.
TEST(ConfigChooseFile, ServerCfgBesideTheExecutableWhenItExists) {
  TTempDir dir;
  EXPECT_EQ(ChooseConfigFile({}, dir.Path()), dir.Path() + "server_win.conf")
      << "chosen whether it exists or not";
  EXPECT_EQ(ChooseConfigFile({"--run"}, dir.Path()), dir.Path() + "server_win.conf");
  WriteFile(dir.Path() + "server.cfg", "<CONFIG/>");
  EXPECT_EQ(ChooseConfigFile({}, dir.Path()), dir.Path() + "server.cfg");
  EXPECT_EQ(ChooseConfigFile({"--run"}, dir.Path()), dir.Path() + "server.cfg");
}

TEST(ConfigChooseFile, DefaultsToTheExecutablesFolder) {
  std::string chosen = ChooseConfigFile({});
  EXPECT_EQ(platform::ExtractFilePath(chosen), platform::ExecutableDir());
  std::string name = platform::ExtractFileName(chosen);
  // Which of the two names comes out depends on whether server.cfg lies beside the test program,
  // so both are accepted.
  EXPECT_TRUE(name == "server.cfg" || name == "server_win.conf") << chosen;
}

// The configuration the build writes beside the program, and the data
// folder it names: sessions there last half an hour, while a file without
// the key keeps the one-minute default; the login layouts of the shipped
// and of a bare configuration both have their style sheet, icon and frame
// pictures.
TEST(ConfigShipped, SessionsLastHalfAnHourAndBothLoginLayoutsAreShipped) {
  // The path is built from the source folder of the tests, so the test does not depend on the
  // folder it is started in.
  const std::string data = std::string(VR_TEST_SOURCE_DIR) + "/../../data/";
  TTempDir dir;
  // The template is read as it stands in the source tree and copied into the temporary folder, so
  // the store never works on the original.
  auto shipped = StoreWith(dir, ReadFile(data + "server.cfg.in"));
  EXPECT_EQ(shipped->GetWebSessionTimeoutDelta(), 1800);
  // Uses a second file name, since the shipped copy in the same folder is still bound to the other
  // store.
  auto bare = StoreWith(dir, "<CONFIG/>", "bare.cfg");
  EXPECT_EQ(bare->GetWebSessionTimeoutDelta(), 60);
  for (const std::string& layout : {shipped->GetWebLoginLayout(), bare->GetWebLoginLayout()}) {
    for (const char* file : {"format.css", "favicon.ico", "Header1.png", "Header2.png", "Footer1.png",
                             "Footer2.png", "Footer3.png"})
      EXPECT_TRUE(platform::FileExists(data + "web/" + layout + file)) << layout << file;
  }
}

}  // namespace
