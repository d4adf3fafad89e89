// JSON mapping texts of versions 1 and 2 -> the mappers they make, or the
// error they raise; tag paths; the process-wide mapping under concurrent
// replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HL7MapperTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "hl7/HL7DICOMMapper.h"

namespace {

using hl7test::DatasetWith;
using hl7test::MessageOf;
using hl7test::ValuesAt;

// Loading a mapping looks names up in the mapper registries, so they are made once before the
// first test. Making them again is harmless, since a second call does nothing.
class HL7MappingFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hl7test::CreateMapperRegistries(); }
};

// One path text and the tags expected from it, one element for each part between underscores.
struct TPathCase {
  const char* name;
  const char* text;
  THL7MapTagPath path;
};

// A part counts only if eight hexadecimal digits remain once its brackets, comma or dot are gone;
// otherwise it becomes 0 and the parts before it stay. So "(0040,0100)_" gives 0x00400100 followed
// by 0, while the nine digits of "001000100" give a single 0. The empty text gives one 0 too, not
// an empty path.
TEST_F(HL7MappingFileTest, TagPathsOfAnyFormNameTheirTagOrZero) {
  const std::vector<TPathCase> cases = {
      {"dotted", "0010.0010", {0x00100010}},
      {"bracketed", "(0010,0010)", {0x00100010}},
      {"bare", "00100010", {0x00100010}},
      {"lower case", "(0040,100a)", {0x0040100A}},
      {"into an item", "(0040,0100)_(0040,0002)", {0x00400100, 0x00400002}},
      {"empty", "", {0}},
      {"short part", "(0010,001)", {0}},
      {"not hexadecimal", "0010001G", {0}},
      {"long part", "001000100", {0}},
      {"empty part", "(0040,0100)_", {0x00400100, 0}},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMappingTagPath(c.text), c.path);
  }
}

// The expected mappers are compared for failing texts as well, because a load that raises keeps
// the entries it read before the faulty one.
struct TLoadCase {
  const char* name;
  const char* text;
  // The mappers made: name and tag of each, in order.
  std::vector<std::pair<std::string, std::uint32_t>> mappers;
  // A text the error must hold; nullptr: the load succeeds.
  const char* error = nullptr;
};

// Entries are read in order, and the error names the faulty one counting from 1: with "patid"
// first and a "direct" of one param second, the text must hold "entry 2" and "patid" stays loaded.
// A name that is not registered, such as "Direct", is passed over without an error, yet its "data"
// must still be well formed. A special mapper like "patsex" keeps its own tag 0x00100040 even when
// its data gives (0008,0060).
TEST_F(HL7MappingFileTest, TextsMakeMappersOrRaise) {
  const std::vector<TLoadCase> cases = {
      {"empty mapping", R"j({"mapping":[]})j", {}},
      {"version 1 direct",
       R"j({"mapping":[{"mapper":"direct","data":{"tag":"(0010,1040)","params":[114,0]}}]})j",
       {{"direct", 0x00101040}}},
      {"special keeps its own tag",
       R"j({"version":2,"mapping":[{"mapper":"patsex","data":{"tag":"(0008,0060)","seg":"PID","field":8}}]})j",
       {{"patsex", 0x00100040}}},
      {"special without data",
       R"j({"mapping":[{"mapper":"accessionnumber"}]})j",
       {{"accessionnumber", 0x00080050}}},
      {"name is case-sensitive",
       R"j({"mapping":[{"mapper":"Direct","data":{"tag":"(0010,1040)","params":[114,0]}},{"mapper":"patid"}]})j",
       {{"patid", 0x00100020}}},
      {"unregistered otherpatids", R"j({"mapping":[{"mapper":"otherpatids"}]})j", {}},
      {"keys are case-sensitive", R"j({"Mapping":[]})j", {}, "\"mapping\""},
      {"not JSON", R"j({"mapping":[)j", {}, "not valid JSON"},
      {"top level not an object", R"j([1,2])j", {}, "not an object"},
      {"version of the wrong type", R"j({"version":"2","mapping":[]})j", {}, "version"},
      {"entry without mapper", R"j({"mapping":[{"data":{"tag":"00100010"}}]})j", {}, "entry 1"},
      {"data without tag", R"j({"mapping":[{"mapper":"patid","data":{"params":[1]}}]})j", {}, "\"tag\""},
      {"params of the wrong type",
       R"j({"mapping":[{"mapper":"direct","data":{"tag":"00100010","params":"108"}}]})j",
       {},
       "\"params\""},
      {"version 1 direct needs two params",
       R"j({"mapping":[{"mapper":"patid"},{"mapper":"direct","data":{"tag":"(0010,1040)","params":[114]}}]})j",
       {{"patid", 0x00100020}},
       "entry 2"},
      {"version 1 name needs one param",
       R"j({"mapping":[{"mapper":"name","data":{"tag":"00100010","params":[108]}}]})j",
       {{"name", 0x00100010}}},
      {"generic without data",
       R"j({"mapping":[{"mapper":"patid"},{"mapper":"datetime"}]})j",
       {{"patid", 0x00100020}},
       "entry 2: mapper \"datetime\" needs \"data\""},
      {"version 1 generic without params",
       R"j({"mapping":[{"mapper":"name","data":{"tag":"00100010"}}]})j",
       {},
       "needs \"params\""},
      {"version 2 without seg",
       R"j({"version":2,"mapping":[{"mapper":"patid","data":{"tag":"00100020","field":3}}]})j",
       {},
       "\"seg\""},
      {"version 2 without field",
       R"j({"version":2,"mapping":[{"mapper":"name","data":{"tag":"00100010","seg":"PID"}}]})j",
       {},
       "\"field\""},
      {"version 2 ignores params",
       R"j({"version":2,"mapping":[{"mapper":"name","data":{"tag":"00100010","seg":"PID","field":5,"params":"x"}}]})j",
       {{"name", 0x00100010}}},
      {"unknown name still has its keys read",
       R"j({"mapping":[{"mapper":"nosuch","data":{"params":[1]}}]})j",
       {},
       "\"tag\""},
  };
  for (const TLoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    THL7ToDICOMMapper mapper;
    if (c.error != nullptr) {
      try {
        mapper.LoadFromJSON(c.text);
        // Reached only when the load raised nothing; without it a text wrongly accepted would pass
        // this branch unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const EHL7Exception& e) {
        // Only a part of the error text is compared, so its wording may change around the key or
        // entry number that a case looks for.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(mapper.LoadFromJSON(c.text));
    }
    // Checked after failures too. It must be an ASSERT, because the loop below indexes both lists
    // by the expected count.
    ASSERT_EQ(mapper.Mappers().size(), c.mappers.size());
    for (std::size_t i = 0; i < c.mappers.size(); ++i) {
      EXPECT_EQ(mapper.Mappers()[i]->Name(), c.mappers[i].first);
      EXPECT_EQ(mapper.Mappers()[i]->Tag(), c.mappers[i].second);
    }
  }
}

// A mapping without entries is not a mapping that does nothing: with no mappers held, Map falls
// back to the default rows and PID-5 still reaches the Patient's Name.
TEST_F(HL7MappingFileTest, EmptyMappingStillMapsByDefault) {
  THL7ToDICOMMapper mapper;
  mapper.LoadFromJSON(R"j({"mapping":[]})j");
  auto dataset = DatasetWith({0x00100010});
  EXPECT_TRUE(mapper.Map(*MessageOf({"PID|1||1||Doe^Jane"}), *dataset, 0));
  EXPECT_EQ(ValuesAt(*dataset, "00100010"), "Doe^Jane");
}

// A second load appends to the first, so one mapper object that is to take a different mapping has
// to be cleared in between.
TEST_F(HL7MappingFileTest, LoadsAddToWhatIsHeld) {
  THL7ToDICOMMapper mapper;
  mapper.LoadFromJSON(R"j({"mapping":[{"mapper":"patid"}]})j");
  mapper.LoadFromJSON(R"j({"mapping":[{"mapper":"patsex"}]})j");
  ASSERT_EQ(mapper.Mappers().size(), 2u);
  mapper.Clear();
  EXPECT_TRUE(mapper.Empty());
}

struct TVersion2Case {
  const char* name;
  const char* data;  // the "data" object of one "direct" entry
  std::vector<std::string> segments;
  const char* expected;
};

// Segment, occurrence and field are counted from 1, and the occurrence is the first unless
// "segindex" is given. In "PID|1||1||Doe||||||Main St^Apt 5" the address is PID-11, of which
// component 1 is "Main St". An address that leads nowhere leaves the attribute empty and raises
// nothing, and neither does a malformed tag path while loading.
TEST_F(HL7MappingFileTest, Version2AddressesSegmentsAndFields) {
  const std::vector<TVersion2Case> cases = {
      {"first component",
       R"j({"tag":"(0010,1040)","seg":"PID","field":11,"component":1})j",
       {"PID|1||1||Doe||||||Main St^Apt 5"},
       "Main St"},
      {"second segment",
       R"j({"tag":"(0010,1040)","seg":"PID","segindex":2,"field":11})j",
       {"PID|1||1||Doe||||||First", "PID|2||2||Roe||||||Second"},
       "Second"},
      {"missing second segment",
       R"j({"tag":"(0010,1040)","seg":"PID","segindex":2,"field":11})j",
       {"PID|1||1||Doe||||||First"},
       ""},
      {"segment ID exact",
       R"j({"tag":"(0010,1040)","seg":"pid","field":11})j",
       {"PID|1||1||Doe||||||First"},
       ""},
      {"field beyond the segment",
       R"j({"tag":"(0010,1040)","seg":"PID","field":400})j",
       {"PID|1||1||Doe||||||First"},
       ""},
      {"tag path of another form maps nothing",
       R"j({"tag":"(0010,104)","seg":"PID","field":11})j",
       {"PID|1||1||Doe||||||First"},
       ""},
  };
  for (const TVersion2Case& c : cases) {
    SCOPED_TRACE(c.name);
    THL7ToDICOMMapper mapper;
    // The case's data object is set into a complete text with a single "direct" entry, so its
    // braces must balance on their own.
    mapper.LoadFromJSON(std::string(R"j({"version":2,"mapping":[{"mapper":"direct","data":)j") + c.data +
                        "}]}");
    auto dataset = DatasetWith({0x00101040});
    // The result is not compared, as several cases map nothing on purpose; the attribute's value
    // decides.
    mapper.Map(*MessageOf(c.segments), *dataset, 0);
    EXPECT_EQ(ValuesAt(*dataset, "00101040"), c.expected);
  }
}

// The same message is mapped once by a loaded version 1 entry and once by the defaults, into
// separate datasets, so that neither result can hide the other.
TEST_F(HL7MappingFileTest, VersionOneEntryBehavesAsTheDefaultRow) {
  THL7ToDICOMMapper fromText;
  fromText.LoadFromJSON(
      R"j({"mapping":[{"mapper":"direct","data":{"tag":"(0010,1040)","params":[114,0]}}]})j");
  THL7ToDICOMMapper byDefault;
  const auto message = MessageOf({"PID|1||1||Doe||||||Main St^Apt 5~PO Box 1"});
  auto a = DatasetWith({0x00101040});
  auto b = DatasetWith({0x00101040});
  fromText.Map(*message, *a, 0);
  byDefault.Map(*message, *b, 0);
  // Without a component given, the components are joined by a space and the repetitions become
  // separate values: "Main St^Apt 5~PO Box 1" gives "Main St Apt 5" and "PO Box 1". The literal is
  // checked first, since two equally wrong results would pass the comparison below.
  EXPECT_EQ(ValuesAt(*a, "00101040"), "Main St Apt 5\\PO Box 1");
  EXPECT_EQ(ValuesAt(*a, "00101040"), ValuesAt(*b, "00101040"));
}

// Connection threads map with snapshots of the process-wide mapping while
// the mapping rule is set and cleared: each result is that of one whole
// mapping (run under ThreadSanitizer too).
TEST_F(HL7MappingFileTest, SharedMappingIsReplacedWhileThreadsMap) {
  // The two mappings fill different attributes, so a result mixed from both would match none of
  // the expected ones.
  const std::string accessionOnly = R"j({"mapping":[{"mapper":"accessionnumber"}]})j";
  const std::string patientOnly = R"j({"mapping":[{"mapper":"patid"},{"mapper":"issuerofpatid"}]})j";
  // Seventeen separators after OBR-1 put the accession number into OBR-18.
  const auto message = MessageOf({"PID|1||12345^^^HOSP", "OBR|1" + std::string(17, '|') + "ACC1"});
  // Each call fills a dataset of its own; the threads share only the message and the mapper, which
  // are const here.
  auto resultOf = [&](const THL7ToDICOMMapper& mapper) {
    TModalityWorklistBrokerDataset dataset;
    mapper.MapLoaded(*message, dataset, 0);
    return ValuesAt(dataset, "00100020") + "|" + ValuesAt(dataset, "00100021") + "|" +
           ValuesAt(dataset, "00080050");
  };
  // The permitted results are worked out before any thread starts, from mappers that are not the
  // process-wide one.
  const std::string first = resultOf(*MakeHL7ToDICOMMapper(accessionOnly));
  const std::string second = resultOf(*MakeHL7ToDICOMMapper(patientOnly));
  const std::string byDefault = resultOf(*MakeHL7ToDICOMMapper(""));
  ASSERT_NE(first, second);

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> maps{0};
  std::vector<std::thread> mappers;
  for (int t = 0; t < 8; ++t) {
    mappers.emplace_back([&] {
      while (!stop.load()) {
        // The snapshot is a temporary that lives to the end of this statement, so it is held for
        // the whole mapping even if the shared one is replaced meanwhile. The next pass takes a
        // fresh one.
        const std::string result = resultOf(*HL7ToDICOMMapper());
        if (result != first && result != second && result != byDefault) ++unexpected;
        ++maps;
      }
    });
  }
  // Each round publishes twice, a text and then the defaults, and the last call leaves the
  // defaults in place for later tests.
  for (int i = 0; i < 1000; ++i) {
    SetHL7ToDICOMMappingText(i % 2 == 0 ? accessionOnly : patientOnly);
    SetHL7ToDICOMMappingText("");
  }
  // Must come before the joins, as the threads loop until they see it.
  stop = true;
  for (auto& thread : mappers) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Guards against a pass in which no thread mapped anything.
  EXPECT_GT(maps.load(), 0);
}

// The text fails at its second entry, "direct" without data. The first entry is nevertheless
// published, so a caller that catches the error is left with a partial mapping and not with the
// previous one.
TEST_F(HL7MappingFileTest, FailedTextPublishesWhatLoadedAndRaises) {
  EXPECT_THROW(SetHL7ToDICOMMappingText(R"j({"mapping":[{"mapper":"patid"},{"mapper":"direct"}]})j"),
               EHL7Exception);
  ASSERT_EQ(HL7ToDICOMMapper()->Mappers().size(), 1u);
  EXPECT_EQ(HL7ToDICOMMapper()->Mappers()[0]->Name(), "patid");
  // An empty text brings back the default rows, which the process would otherwise lack after this
  // test. The count of 50 has to follow any change to the default table.
  SetHL7ToDICOMMappingText("");
  EXPECT_EQ(HL7ToDICOMMapper()->Mappers().size(), 50u);
}

}  // namespace
