/*
 * Holds the JSON and XML codecs to the bodies they write and to what they read from request
 * bodies, calling them directly without a server. Answers go from a failure code or sample rows
 * through a codec to a string, which is compared with a literal or a golden file, or parsed and
 * checked by value. Reading goes the other way: ParseDataset fills an existing row and, where one
 * is passed, a DICOM dataset, and the test inspects both. The round trips join the two paths by
 * turning an answer into a request body. The codec objects are constant and shared, so what a test
 * changes lives in rows and datasets it builds itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "CodecTestRows.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "rest/base/RESTJSONComunication.h"
#include "rest/base/RESTXMLComunication.h"
#include "support/TempDir.h"

using namespace resttest;

namespace {

const TRESTJSONComunication kJSON;
const TRESTXMLComunication kXML;
// Expected XML bodies are compared to the byte, so the line break after the declaration counts as
// part of the answer.
constexpr std::string_view kXMLHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string XML(std::string_view body) { return std::string(kXMLHead) + std::string(body); }

// --- Failure answers ---------------------------------------------------------

struct TFailureCase {
  const char* name;
  // One code and detail feed both codecs, so a case also shows that the two formats carry the same
  // message and number.
  TFailureCode code;
  std::string detail;
  std::string json;  // exact body
  std::string xml;   // exact body without the declaration
};

TEST(RESTFailureTest, EveryCodecWritesTheExactFailureBody) {
  const std::vector<TFailureCase> cases = {
      {"no detail has no trailing blank", fcNoDataset, "",
       R"({"rsp":{"stat":"fail","err":{"msg":"Unable to find dataset.","code":7}}})",
       R"(<rsp stat="fail"><err msg="Unable to find dataset." code="7"/></rsp>)"},
      {"code 0 with a detail begins with a blank", fcNoError, "x",
       R"({"rsp":{"stat":"fail","err":{"msg":" x","code":0}}})",
       R"(<rsp stat="fail"><err msg=" x" code="0"/></rsp>)"},
      {"the text without full stop", fcUnsupportedContentType, "text/csv",
       R"({"rsp":{"stat":"fail","err":{"msg":"Unsupported content type text/csv","code":11}}})",
       R"(<rsp stat="fail"><err msg="Unsupported content type text/csv" code="11"/></rsp>)"},
      {"last code", fcImageFrameOutOfRange, "",
       R"({"rsp":{"stat":"fail","err":{"msg":"Failed: image frame out of range.","code":23}}})",
       R"(<rsp stat="fail"><err msg="Failed: image frame out of range." code="23"/></rsp>)"},
      {"misspelt value keeps its number", fcInavlidValue, "",
       R"({"rsp":{"stat":"fail","err":{"msg":"Invalid value.","code":19}}})",
       R"(<rsp stat="fail"><err msg="Invalid value." code="19"/></rsp>)"},
      {"table not found", fcTableNotFound, "",
       R"({"rsp":{"stat":"fail","err":{"msg":"Table not found.","code":20}}})",
       R"(<rsp stat="fail"><err msg="Table not found." code="20"/></rsp>)"},
      // A detailed message is escaped once, by the writer: the client
      // decodes the text as it was written. XML carries it as it is.
      {"detail escaped once in JSON", fcNotImplemented, "Not implemented - URL: a\\b\"c/d",
       R"({"rsp":{"stat":"fail","err":{"msg":"Resource does not exist. Not implemented - URL: a\\b\"c/d","code":1}}})",
       R"(<rsp stat="fail"><err msg="Resource does not exist. Not implemented - URL: a\b&quot;c/d" code="1"/></rsp>)"},
      {"line break and control character in a detail", fcException, "a\nb\x01",
       R"({"rsp":{"stat":"fail","err":{"msg":"An exception occured while processing. a\nb\u0001","code":8}}})",
       "<rsp stat=\"fail\"><err msg=\"An exception occured while processing. a&#10;b\xEF\xBF\xBD\" "
       "code=\"8\"/></rsp>"},
      {"message without detail is not escaped first", fcLoginMismatch, "",
       R"({"rsp":{"stat":"fail","err":{"msg":"Login and passwort does not match.","code":3}}})",
       R"(<rsp stat="fail"><err msg="Login and passwort does not match." code="3"/></rsp>)"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole strings are compared, so the order of the members, "msg" before "code", is fixed along
    // with their values.
    EXPECT_EQ(kJSON.Error(c.code, c.detail), c.json);
    EXPECT_EQ(kXML.Error(c.code, c.detail), XML(c.xml));
  }
}

TEST(RESTFailureTest, TextsAndMessagesFollowTheCodeTable) {
  // The codes run from 0 to 23, one text each. 24 is therefore the first value past the table, and
  // the lookup below must answer it with an empty text instead of reading beyond the end.
  EXPECT_EQ(kFailureTexts.size(), 24u);
  EXPECT_EQ(FailureText(fcNoError), "");
  EXPECT_EQ(FailureText(fcNotImplemented), "Resource does not exist.");
  EXPECT_EQ(FailureText(fcDBQueryError), "Failed to query database.");
  EXPECT_EQ(FailureText(static_cast<TFailureCode>(24)), "");
  EXPECT_EQ(FailureMessage(fcParameterError, ""), "Error while handling parameter(s).");
  EXPECT_EQ(FailureMessage(fcNoDataset, "id 7"), "Unable to find dataset. id 7");
  // The base codec speaks no format.
  TRESTComunication base;
  // Called on the base class itself, the answers are empty strings and ParseDataset leaves the row
  // untouched, even for a body that the JSON codec would read.
  EXPECT_EQ(base.Error(fcNoDataset, "x"), "");
  EXPECT_EQ(base.OkWithID("1"), "");
  auto row = FilledSampleRow();
  base.ParseDataset(R"({"dataset":{"s":["changed"]}})", *row, nullptr);
  EXPECT_NE(row->FindItem("s")->GetAsString(), "changed");
}

TEST(RESTFailureTest, EveryFailureAnswerIsWellFormedWhateverTheDetail) {
  // The first byte string needs its explicit length of 8, because a plain literal would end at the
  // nul. C3 28 is a two-byte lead without its continuation, and FF and FE never occur in UTF-8. EF
  // BF BF is valid UTF-8 for U+FFFF, which JSON accepts but XML 1.0 forbids.
  const std::vector<std::string> details = {"",
                                            "plain",
                                            std::string("nul\0byte", 8),
                                            "bad \xC3\x28 utf8",
                                            "\xFF\xFE",
                                            "tab\there",
                                            "\x7F",
                                            "\xEF\xBF\xBF",
                                            "]]>&<"};
  for (std::size_t code = 0; code < kFailureCodeCount; ++code) {
    for (const std::string& detail : details) {
      SCOPED_TRACE(std::to_string(code) + " " + detail);
      const std::string json = kJSON.Error(static_cast<TFailureCode>(code), detail);
      // ASSERT leaves the test here on a malformed body; the parse in the next statement would
      // throw on it and hide which text was at fault.
      ASSERT_TRUE(IsValidJSON(json)) << json;
      EXPECT_EQ(nlohmann::json::parse(json)["rsp"]["err"]["code"], code);
      EXPECT_TRUE(IsValidXML(kXML.Error(static_cast<TFailureCode>(code), detail)));
    }
  }
}

// --- Golden bodies: one per codec operation ----------------------------------

std::filesystem::path GoldenFolder() { return std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden"; }

// The name serves as trace label and as stem of the golden file. The function takes the base
// class, so one entry runs through both codecs.
struct TGoldenCase {
  const char* name;
  std::function<std::string(const TRESTComunication&)> answer;
};

// Set VR_UPDATE_GOLDEN=1 to write the files after a deliberate change, then
// review the difference.
TEST(RESTGoldenTest, EveryOperationMatchesItsGoldenBody) {
  // Each entry has two files, for example okwithid.json and okwithid.xml. The functions build
  // their rows on every call, so the JSON run cannot affect the XML run. Renaming an entry means
  // renaming both files.
  const std::vector<TGoldenCase> cases = {
      {"error", [](const TRESTComunication& c) { return c.Error(fcNoDataset, "id \"7\""); }},
      {"okwithid", [](const TRESTComunication& c) { return c.OkWithID("0123ABC"); }},
      {"namedvalue", [](const TRESTComunication& c) { return c.NamedValue("zevodaduvadu", "ABC123"); }},
      {"datasetwithid",
       [](const TRESTComunication& c) { return c.DatasetWithID("0123ABC", *FilledSampleRow()); }},
      {"datasetwithid_dicom",
       [](const TRESTComunication& c) { return c.DatasetWithID("0123ABC", *DatasetRow()); }},
      {"datasetlist",
       [](const TRESTComunication& c) {
         // A filled row followed by one without values puts both forms, and the separation between
         // rows, into one body.
         TBaseDataList rows;
         rows.Add(FilledSampleRow());
         rows.Add(SampleRow());
         return c.DatasetList(rows);
       }},
      {"serieswithinstances",
       [](const TRESTComunication& c) {
         TBaseDataList instances;
         instances.Add(FilledSampleRow());
         instances.Add(FilledSampleRow());
         return c.SeriesWithInstances("SER1", *FilledSampleRow(), instances);
       }},
      {"tablestructure", [](const TRESTComunication& c) { return c.TableStructure(*SampleRow()); }},
      {"namevaluelist",
       [](const TRESTComunication& c) {
         // The second pair has two equals signs and the third has none, so the golden files pin
         // down where a pair is split and what becomes of text that cannot be split.
         return c.NameValueList({"global.lang=en", "viewer.anno.tl=a=b", "noequals"});
       }},
  };
  // Only the presence of the variable counts: VR_UPDATE_GOLDEN=0 also rewrites the files.
  const bool update = std::getenv("VR_UPDATE_GOLDEN") != nullptr;
  for (const TGoldenCase& c : cases) {
    for (const auto& [codec, extension] :
         {std::pair<const TRESTComunication*, const char*>{&kJSON, ".json"}, {&kXML, ".xml"}}) {
      const std::string file = (GoldenFolder() / (std::string(c.name) + extension)).string();
      SCOPED_TRACE(file);
      const std::string body = c.answer(*codec);
      // Writing comes before reading, so in update mode the comparison meets the body just
      // written. The validity check after it still guards against storing a malformed body.
      if (update) testsupport::WriteFile(file, body);
      EXPECT_EQ(body, testsupport::ReadFile(file));
      EXPECT_TRUE(std::string(extension) == ".json" ? IsValidJSON(body) : IsValidXML(body)) << body;
    }
  }
}

// --- Answer forms ------------------------------------------------------------

TEST(RESTAnswerTest, EdgeFormsOfTheAnswers) {
  // Only the id is set here. Columns without a value are left out of the answer instead of being
  // written as null or as empty arrays.
  auto empty = SampleRow();
  empty->FindItem("id")->SetAsString("X");
  EXPECT_EQ(kJSON.DatasetWithID("X", *empty), R"({"rsp":{"stat":"ok","dataset":{"id":"X"}}})");
  EXPECT_EQ(kXML.DatasetWithID("X", *empty), XML(R"(<rsp stat="ok"><dataset id="X"></dataset></rsp>)"));
  // An empty list keeps its "datasets" array in JSON, so a client can always iterate over it; in
  // XML nothing remains inside "rsp".
  TBaseDataList none;
  EXPECT_EQ(kJSON.DatasetList(none), R"({"rsp":{"stat":"ok","datasets":[]}})");
  EXPECT_EQ(kXML.DatasetList(none), XML(R"(<rsp stat="ok"></rsp>)"));
  // OkWithID: JSON puts the id under "rsp", XML on a "dataset" element.
  EXPECT_EQ(kJSON.OkWithID("a\"b"), R"({"rsp":{"stat":"ok","id":"a\\\"b"}})");
  EXPECT_EQ(kXML.OkWithID("a\"b"), XML(R"(<rsp stat="ok"><dataset id="a&quot;b"/></rsp>)"));
  EXPECT_EQ(kJSON.NamedValue("ping", "ok"), R"({"rsp":{"stat":"ok","ping":"ok"}})");
  EXPECT_EQ(kXML.NamedValue("ping", "ok"), XML(R"(<rsp stat="ok"><ping>ok</ping></rsp>)"));
  // Two pairs of one name: JSON cannot hold them, XML gives two elements.
  EXPECT_THROW(kJSON.NameValueList({"a=1", "a=2"}), ERESTComunicationException);
  EXPECT_EQ(kXML.NameValueList({"a=1", "a=2"}),
            XML(R"(<rsp stat="ok"><dataset name="a" value="1"/><dataset name="a" value="2"/></rsp>)"));
  // "stat" is already a member of every "rsp" object, so a value of that name would clash with it,
  // just as two pairs of one name do.
  EXPECT_THROW(kJSON.NamedValue("stat", "x"), ERESTComunicationException);
  // In XML the name becomes an element name, which may neither begin with a digit nor contain a
  // blank. Such names are refused, not altered.
  EXPECT_THROW(kXML.NamedValue("1abc", "x"), ERESTComunicationException);
  EXPECT_THROW(kXML.NamedValue("a b", "x"), ERESTComunicationException);
  // Instance rows must be rows of a replicated table.
  TBaseDataList plain;
  plain.Add(std::make_unique<TBaseDataset>("instance"));
  EXPECT_THROW(kJSON.SeriesWithInstances("S", *FilledSampleRow(), plain), ERESTComunicationException);
  EXPECT_THROW(kXML.SeriesWithInstances("S", *FilledSampleRow(), plain), ERESTComunicationException);
}

// Checks that a caller who sends rows piece by piece produces the same bytes as DatasetList does
// in one call. The three steps must run in the order begin, rows, end, because they extend the
// same string.
TEST(RESTAnswerTest, RowsWrittenOneByOneGiveTheListAnswer) {
  TBaseDataList rows;
  for (int i = 0; i < 3; ++i) rows.Add(FilledSampleRow());
  // The casts give both list entries one type; without them the loop's initializer list could not
  // be deduced from two different pointer types.
  for (const TRESTComunication* codec :
       {static_cast<const TRESTComunication*>(&kJSON), static_cast<const TRESTComunication*>(&kXML)}) {
    std::string out;
    codec->BeginDatasetList(out);
    // The last argument is true for row 0 only. JSON needs a comma between rows but none before
    // the first, and the codec is constant, so it cannot remember by itself whether a row has been
    // written.
    for (int i = 0; i < rows.GetCount(); ++i) codec->AppendDatasetListRow(out, rows.GetItem(i), i == 0);
    codec->EndDatasetList(out);
    EXPECT_EQ(out, codec->DatasetList(rows));
  }
}

TEST(RESTAnswerTest, DicomValuesAreWrittenByElementClassAndVR) {
  // The answer is parsed instead of searched, so the comparisons below also check the JSON type:
  // 70.25 must be a number, a date must be a text.
  const nlohmann::json dataset =
      nlohmann::json::parse(kJSON.DatasetWithID("P1", *DatasetRow()))["rsp"]["dataset"];
  EXPECT_EQ(dataset["id"], "P1");
  EXPECT_FALSE(dataset.contains("dcm100010") && dataset["dcm100010"][0] == "Not^Written");
  // Member names are "dcm" and the tag in lower-case hex without the group's two leading zeros:
  // 0x00080060 becomes dcm080060 and 0x0008002A becomes dcm08002a. Values come as an array even
  // when there is one.
  EXPECT_EQ(dataset["dcm080060"], nlohmann::json({"CT", "MR", "US"}));
  EXPECT_EQ(dataset["dcm080020"], nlohmann::json({"2024-01-31"}));
  EXPECT_EQ(dataset["dcm080030"], nlohmann::json({"13:45:07"}));
  EXPECT_EQ(dataset["dcm08002a"], nlohmann::json({"2024-01-31 13:45:07"}));
  EXPECT_EQ(dataset["dcm101030"], nlohmann::json({70.25}));
  // The value lies above 2147483647, the largest signed 32-bit number. Squeezed through such an
  // integer it would come out as 3000000000 - 4294967296 = -1294967296.
  EXPECT_EQ(dataset["dcm081161"], nlohmann::json({3000000000LL}));
  EXPECT_EQ(dataset["dcm186020"], nlohmann::json({-5}));
  EXPECT_EQ(dataset["dcm420011"], nlohmann::json::array());
  // A sequence is an array of item objects, so the first index picks the item and the inner name
  // its element. The next line goes one sequence deeper in the same way.
  EXPECT_EQ(dataset["dcm400100"][1]["dcm400009"], nlohmann::json({"STEP2"}));
  EXPECT_EQ(dataset["dcm400100"][0]["dcm400008"][0]["dcm080100"], nlohmann::json({"C1"}));

  // A date of day zero and a time of midnight keep their own forms.
  TDicomDataset edge;
  // The same number 0.0 goes into a date and a time element. It must come out as 1899-12-30 in one
  // and 00:00:00 in the other, so the form follows from the VR and not from the value.
  edge.AddNewElement(0x00080020)->AddDateTime(0.0);
  edge.AddNewElement(0x00080030)->AddDateTime(0.0);
  // A date and time element whose time part is zero is written as the date alone, unlike the
  // filled sample above, which has 13:45:07 after it.
  edge.AddNewElement(0x0008002A)->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 1, 31));
  auto row = DatasetRow();
  archive::detail::SetDatasetBlob(*row, edge);
  const std::string json = kJSON.DatasetWithID("P", *row);
  EXPECT_NE(json.find(R"("dcm080020":["1899-12-30"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("dcm080030":["00:00:00"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("dcm08002a":["2024-01-31"])"), std::string::npos) << json;
  const std::string xml = kXML.DatasetWithID("P", *row);
  EXPECT_NE(xml.find("<dcm080030><v>00:00:00</v></dcm080030>"), std::string::npos) << xml;
}

// --- Reading bodies ----------------------------------------------------------

// Each item kind goes out through a codec and comes back the same.
TEST(RESTRoundTripTest, EveryItemKindComesBackThroughBothCodecs) {
  const auto source = FilledSampleRow();
  {
    auto back = SampleRow();
    kJSON.ParseDataset(JSONBodyFromAnswer(kJSON.DatasetWithID(source->GetItem(0).GetAsString(), *source)),
                       *back, nullptr);
    // Items 0 to 2 are id, hash and lastupdate; the data columns begin at 3. The id is compared
    // separately below, while hash and lastupdate are not compared.
    for (int i = 3; i < source->GetCount(); ++i) {
      SCOPED_TRACE("json " + source->GetItem(i).Name());
      EXPECT_EQ(back->GetItem(i).GetAsString(), source->GetItem(i).GetAsString());
    }
    EXPECT_EQ(back->FindItem("id")->GetAsString(), source->FindItem("id")->GetAsString());
  }
  {
    auto back = SampleRow();
    // A fresh row is read here, so values left by the JSON pass cannot make the XML pass succeed.
    // The id passed in is a fixed text, and it is not compared afterwards.
    kXML.ParseDataset(XMLBodyFromAnswer(kXML.DatasetWithID("ID", *source)), *back, nullptr);
    for (int i = 3; i < source->GetCount(); ++i) {
      SCOPED_TRACE("xml " + source->GetItem(i).Name());
      // The two formats differ here: the blob column came back through JSON above, but after the
      // XML body it must still be unset.
      if (source->GetItem(i).Kind() == ftBlob) {
        EXPECT_FALSE(back->GetItem(i).IsSet()) << "blobs are never read from XML";
      } else {
        EXPECT_EQ(back->GetItem(i).GetAsString(), source->GetItem(i).GetAsString());
      }
    }
  }
}

TEST(RESTRoundTripTest, EveryElementClassComesBackThroughBothCodecs) {
  auto original = SampleDataset();
  // The listing of the source is taken once and serves both formats, so a tag, VR, value or item
  // nesting lost in either codec shows up as a text difference.
  const std::string expected = Dump(*original);
  {
    TDicomDataset back;
    auto row = SampleRow();
    kJSON.ParseDataset(JSONBodyFromAnswer(kJSON.DatasetWithID("P", *DatasetRow())), *row, &back);
    // Binary values travel as empty arrays, so the OB comes back empty.
    EXPECT_EQ(Dump(back), expected);
  }
  {
    TDicomDataset back;
    auto row = SampleRow();
    kXML.ParseDataset(XMLBodyFromAnswer(kXML.DatasetWithID("P", *DatasetRow())), *row, &back);
    EXPECT_EQ(Dump(back), expected);
  }
}

// Both bodies state the same request, each in its own format, and must lead to the same column
// value.
struct TParseCase {
  const char* name;
  std::string json;  // request body
  std::string xml;   // request body
  std::string column;
  std::string expected;  // text form after reading; "<null>" for unset
};

// An empty value clears a column, while the absence of a value leaves it alone. In JSON that is
// [""] against []. In XML a "v" with nothing inside counts as no value, but an empty CDATA section
// or a child element makes it a value with empty text. Names are matched with regard to letter
// case, so "S" does not touch column s.
TEST(RESTParseTest, ColumnsAreSetClearedOrLeftAsTheBodySays) {
  const std::vector<TParseCase> cases = {
      {"empty text clears", R"({"dataset":{"s":""}})", "<dataset><s><v><![CDATA[]]></v></s></dataset>", "s",
       "<null>"},
      {"a v without content leaves the column", R"({"dataset":{"s":[]}})",
       "<dataset><s><v></v></s></dataset>", "s", "before"},
      {"array of an empty text clears", R"({"dataset":{"s":[""]}})", "<dataset><s><v><x/></v></s></dataset>",
       "s", "<null>"},
      {"empty array leaves the column", R"({"dataset":{"s":[]}})", "<dataset><s/></dataset>", "s", "before"},
      {"other letter case leaves the column", R"({"dataset":{"S":["x"]}})",
       "<dataset><S><v>x</v></S></dataset>", "s", "before"},
      {"number read by the column's kind", R"({"dataset":{"n":[42]}})", "<dataset><n><v>42</v></n></dataset>",
       "n", "42"},
      {"plain member", R"({"dataset":{"n":"7"}})", "<dataset><n><v>7</v></n></dataset>", "n", "7"},
      {"boolean member", R"({"dataset":{"b":false}})", "<dataset><b><v>false</v></b></dataset>", "b", "0"},
      {"unknown member ignored", R"({"dataset":{"zz":["1"]}})", "<dataset><zz><v>1</v></zz></dataset>", "s",
       "before"},
  };
  for (const TParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool xml : {false, true}) {
      auto row = SampleRow();
      // The earlier value is what separates "cleared" from "left alone"; on a new row both would
      // read as unset.
      row->FindItem("s")->SetAsString("before");
      if (xml) {
        kXML.ParseDataset(c.xml, *row, nullptr);
      } else {
        kJSON.ParseDataset(c.json, *row, nullptr);
      }
      const TRepDataItem& item = *row->FindItem(c.column);
      // An unset column is mapped to a marker of its own. A column set to an empty text would give
      // "" and fail the cases that expect "<null>".
      EXPECT_EQ(item.IsSet() ? item.GetAsString() : "<null>", c.expected) << (xml ? "xml" : "json");
    }
  }
}

// A column can hold an element from inside a sequence: DCM400100_400009 takes element 400009 from
// the item of sequence 400100. The row is filled without a DICOM dataset, since nullptr is passed
// throughout.
TEST(RESTParseTest, FlattenedSequenceColumnsAreReadFromNestedDatasets) {
  TDBTableStructure structure;
  structure.SetName("steps");
  for (const char* name : {"ID", "HASH", "LASTUPDATE", "DCM400100_400009"}) {
    TDBFieldDef& field = structure.AddField();
    field.Name = name;
    // The view makes this a comparison of the text; comparing the bare pointer with the literal
    // would compare addresses.
    field.FieldType = std::string_view(name) == "LASTUPDATE" ? ftDateTime : ftString;
    field.Size = 64;
  }
  // One row serves all the steps, and each body brings a different text, S1, S2, then S3. A step
  // that wrote nothing would leave the previous text behind and fail.
  TRepDataset row(structure);
  kJSON.ParseDataset(R"({"dataset":{"dcm400100":{"dataset":{"dcm400009":["S1"]}}}})", row, nullptr);
  EXPECT_EQ(row.FindItem("dcm400100_400009")->GetAsString(), "S1");
  kXML.ParseDataset(
      "<dataset><dcm400100><dataset><dcm400009><v>S2</v></dcm400009></dataset></dcm400100></dataset>", row,
      nullptr);
  EXPECT_EQ(row.FindItem("dcm400100_400009")->GetAsString(), "S2");
  // As the answers write a sequence: an array of item objects, the first
  // item giving the columns.
  kJSON.ParseDataset(R"({"dataset":{"dcm400100":[{"dcm400009":["S3"]},{"dcm400009":["S4"]}]}})", row,
                     nullptr);
  EXPECT_EQ(row.FindItem("dcm400100_400009")->GetAsString(), "S3");
  // Any other form names the member.
  for (const char* body : {R"({"dataset":{"dcm400100":["x"]}})", R"({"dataset":{"dcm400100":"x"}})",
                           R"({"dataset":{"dcm400100":{"dataset":["x"]}}})"}) {
    SCOPED_TRACE(body);
    // Caught by hand because the message matters: it must contain the member name in quotes. An
    // exception of another type is not caught here and fails the test.
    try {
      kJSON.ParseDataset(body, row, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const ERESTComunicationException& e) {
      EXPECT_NE(std::string(e.what()).find("\"dcm400100\""), std::string::npos) << e.what();
    }
  }
}

TEST(RESTParseTest, SequencesReachTheDatasetInBothForms) {
  struct TCase {
    const char* name;
    const char* body;
    std::vector<std::string> steps;
  };
  const std::vector<TCase> cases = {
      {"array of item objects, as answered",
       R"({"dataset":{"dcm400100":[{"dcm400009":["S1"]},{"dcm400009":["S2"]}]}})",
       {"S1", "S2"}},
      {"one item as an object with dataset",
       R"({"dataset":{"dcm400100":{"dataset":{"dcm400009":["S1"]}}}})",
       {"S1"}},
      {"an empty array empties the sequence", R"({"dataset":{"dcm400100":[]}})", {}},
  };
  // The old item carries "OLD", so a sequence that was appended to would list it before S1. The
  // empty array must give an empty list for the same reason.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored sequence is replaced, not doubled.
    TDicomDataset dataset;
    auto old = std::make_unique<TDicomDataset>();
    old->AddNewElement(0x00400009)->AddString("OLD");
    dataset.AddNewElement(0x00400100)->AddItem(std::move(old));
    auto row = SampleRow();
    kJSON.ParseDataset(c.body, *row, &dataset);
    TDataElement* sequence = dataset.FindElement(0x00400100);
    // Also for the empty array the element must stay in the dataset, with no items; a removed
    // element would stop the test here.
    ASSERT_NE(sequence, nullptr);
    std::vector<std::string> steps;
    for (int i = 0; i < sequence->GetValueCount(); ++i)
      steps.push_back(sequence->GetItem(i).FindElement(0x00400009)->GetString(0));
    EXPECT_EQ(steps, c.steps);
  }
  // A bad value inside an item names its member.
  TDicomDataset dataset;
  auto row = SampleRow();
  try {
    // Dates are read in the form in which answers write them, 2024-01-31, so the dotted form is
    // refused. The message must name the inner member dcm400002 and not merely the sequence around
    // it.
    kJSON.ParseDataset(R"({"dataset":{"dcm400100":[{"dcm400002":["31.01.2024"]}]}})", *row, &dataset);
    ADD_FAILURE() << "accepted";
  } catch (const ERESTComunicationException& e) {
    EXPECT_NE(std::string(e.what()).find("\"dcm400002\""), std::string::npos) << e.what();
  }
}

TEST(RESTParseTest, DicomValuesAreReplacedAppendedAndCleared) {
  TDicomDataset dataset;
  dataset.AddNewElement(0x00100010)->AddString("Old^Name");
  auto row = SampleRow();
  // The first value replaces the stored one and later values are appended, so the old name is gone
  // and two remain. 4294967295 is 2^32-1, the largest UL. "dcm00080050" shows that the tag may
  // also be written with all eight digits.
  kJSON.ParseDataset(R"({"dataset":{"dcm100010":["New^Name","Second^Name"],"dcm400100_400009":["x"],)"
                     R"("dcm100040":[],"dcm081161":[4294967295],"dcm00080050":"A1"}})",
                     *row, &dataset);
  TDataElement* name = dataset.FindElement(0x00100010);
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(name->GetValueCount(), 2);
  EXPECT_EQ(name->GetString(0), "New^Name");
  EXPECT_EQ(name->GetString(1), "Second^Name");
  ASSERT_NE(dataset.FindElement(0x00100040), nullptr) << "an empty array still adds the element";
  EXPECT_EQ(dataset.FindElement(0x00100040)->GetValueCount(), 0);
  EXPECT_EQ(dataset.FindElement(0x00081161)->GetInteger(0), 4294967295LL);
  EXPECT_EQ(dataset.FindElement(0x00080050)->GetString(0), "A1");

  // XML: value, empty "v", value clears at the second and appends at index 2.
  TDicomDataset xmlDataset;
  xmlDataset.AddNewElement(0x00080060)->AddString("CT");
  kXML.ParseDataset(
      "<dataset><dcm080060><v>MR</v><v/><v>US</v></dcm080060>"
      "<dcm081161><v>3000000000</v></dcm081161></dataset>",
      *row, &xmlDataset);
  TDataElement* modality = xmlDataset.FindElement(0x00080060);
  // Traced through the body: MR replaces CT, the empty "v" removes it, and US is appended to the
  // now empty element. The third "v" therefore ends up as the only value, at index 0.
  ASSERT_EQ(modality->GetValueCount(), 1);
  EXPECT_EQ(modality->GetString(0), "US");
  EXPECT_EQ(xmlDataset.FindElement(0x00081161)->GetInteger(0), 3000000000LL) << "UL above 2^31-1";
}

struct TBadBody {
  const char* name;
  std::string body;
};

// Each body breaks one rule, from syntax through structure to single values. Which exception is
// thrown is left open here; the tests for sequences check the type and message.
TEST(RESTParseTest, BadJSONBodiesAreRefused) {
  std::string deep = R"({"dataset":{"dcm400100":)";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}}";
  std::string manyItems = R"({"dataset":{"dcm400100":[)";
  // One item more than the limit. The first is written without a comma and the rest with one, so
  // the text is valid JSON and only the number of items can be the reason for refusal.
  for (int i = 0; i < kMaxRESTSequenceItems + 1; ++i) manyItems += i ? ",{}" : "{}";
  manyItems += "]}}";
  // Some values look right at first sight: 2024-02-30 has the correct form but is no calendar day,
  // and 18446744073709551615 is 2^64-1, which fits an unsigned 64-bit number but not a signed one.
  const std::vector<TBadBody> cases = {
      {"not JSON", "{dataset"},
      {"not an object", "[1]"},
      {"no dataset", R"({"data":{}})"},
      {"dataset not an object", R"({"dataset":[1]})"},
      {"null leaf", R"({"dataset":{"s":null}})"},
      {"object leaf", R"({"dataset":{"s":{"a":1}}})"},
      {"invalid UTF-8", "{\"dataset\":{\"s\":\"\xC3\x28\"}}"},
      {"bad date", R"({"dataset":{"d":"2024-02-30"}})"},
      {"bad integer", R"({"dataset":{"n":"12x"}})"},
      {"too deep", deep},
      {"bad DICOM integer", R"({"dataset":{"dcm280010":["x"]}})"},
      {"DICOM integer beyond 64 bits", R"({"dataset":{"dcm280010":[18446744073709551615]}})"},
      {"bad DICOM date", R"({"dataset":{"dcm080020":["31.01.2024"]}})"},
      {"too many sequence items", manyItems},
      {"sequence of texts", R"({"dataset":{"dcm400100":["x"]}})"},
      {"sequence as a text", R"({"dataset":{"dcm400100":"x"}})"},
  };
  for (const TBadBody& c : cases) {
    SCOPED_TRACE(c.name);
    // Row and dataset are new for each body, so what a refused body may already have written does
    // not reach the next case.
    auto row = SampleRow();
    TDicomDataset dataset;
    EXPECT_ANY_THROW(kJSON.ParseDataset(c.body, *row, &dataset));
  }
}

TEST(RESTParseTest, BadXMLBodiesAreRefused) {
  // Every opened element is closed again, so the text is well-formed and depth is the only thing
  // left to refuse.
  std::string deep = "<dataset><dcm400100>";
  for (int i = 0; i < 100; ++i) deep += "<dataset><dcm400100>";
  for (int i = 0; i < 100; ++i) deep += "</dcm400100></dataset>";
  deep += "</dcm400100></dataset>";
  // Entity "b" would expand to four times "a", 40 letters. That is harmless in size, so the case
  // shows that a document defining entities is refused as such and not by the length of the
  // result.
  const std::vector<TBadBody> cases = {
      {"not well-formed", "<dataset><s></dataset>"},
      {"wrong root", "<data/>"},
      {"invalid UTF-8", "<dataset><s><v>\xC3\x28</v></s></dataset>"},
      {"entity definitions",
       "<?xml version=\"1.0\"?><!DOCTYPE dataset [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<dataset><s><v>&b;</v></s></dataset>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE dataset SYSTEM "
       "\"file:///etc/passwd\"><dataset><s><v>x</v></s></dataset>"},
      {"bad integer", "<dataset><dcm280010><v>12.5</v></dcm280010></dataset>"},
      {"bad date", "<dataset><dcm080020><v>2024-13-01</v></dcm080020></dataset>"},
      {"too deep", deep},
  };
  for (const TBadBody& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = SampleRow();
    TDicomDataset dataset;
    EXPECT_ANY_THROW(kXML.ParseDataset(c.body, *row, &dataset));
  }
  // An entity the document never defines stays as it is.
  auto row = SampleRow();
  // Without a document type the reference has no definition. It is accepted as plain text,
  // ampersand and semicolon included, and nothing is looked up.
  kXML.ParseDataset("<dataset><s><v>&xxe;</v></s></dataset>", *row, nullptr);
  EXPECT_EQ(row->FindItem("s")->GetAsString(), "&xxe;");
}

// Password digests and salts neither leave the server nor come in.
TEST(RESTParseTest, PasswordDigestsAndSaltsStayOnTheServer) {
  TDBTableStructure structure;
  structure.SetName("users");
  for (const char* name : {"ID", "HASH", "LASTUPDATE", "LOGINNAME", "PASSWD", "SALT"}) {
    TDBFieldDef& field = structure.AddField();
    field.Name = name;
    field.FieldType = std::string_view(name) == "LASTUPDATE" ? ftDateTime : ftString;
    field.Size = 40;
  }
  TRepDataset user(structure);
  user.FindItem("id")->SetAsString("U1");
  user.FindItem("loginname")->SetAsString("u");
  user.FindItem("passwd")->SetAsString("DIGESTDIGEST");
  user.FindItem("salt")->SetAsString("SALTSALT");
  TBaseDataList rows;
  // The list owns its rows, so it gets a copy; the original is still needed for the single answers
  // and for reading below.
  rows.Add(user.Clone());
  for (const std::string& answer :
       {kJSON.DatasetWithID("U1", user), kJSON.DatasetList(rows), kJSON.SeriesWithInstances("U1", user, rows),
        kXML.DatasetWithID("U1", user), kXML.DatasetList(rows), kXML.SeriesWithInstances("U1", user, rows)}) {
    EXPECT_EQ(answer.find("DIGEST"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("SALTSALT"), std::string::npos) << answer;
    // Guards the two checks above: an answer that wrote no columns would pass them too.
    EXPECT_NE(answer.find("loginname"), std::string::npos) << answer;
  }
  // The protected columns are skipped without an error, so the rest of the body still counts:
  // loginname changes to "v" while passwd and salt keep their values.
  kJSON.ParseDataset(R"({"dataset":{"passwd":["NEW"],"salt":"S","loginname":["v"]}})", user, nullptr);
  kXML.ParseDataset("<dataset><passwd><v>NEW</v></passwd><salt><v/></salt></dataset>", user, nullptr);
  EXPECT_EQ(user.FindItem("passwd")->GetAsString(), "DIGESTDIGEST");
  EXPECT_EQ(user.FindItem("salt")->GetAsString(), "SALTSALT");
  EXPECT_EQ(user.FindItem("loginname")->GetAsString(), "v");
}

// Far deeper bodies than any limit: refused or ignored, never a crash.
TEST(RESTParseTest, VeryDeepBodiesDoNotExhaustTheStack) {
  constexpr int kLevels = 200000;
  std::string json = R"({"dataset":{"dcm400100":)";
  // Each round opens an array and an object, so the text nests 400000 deep. It is never closed,
  // and the reader must still end with its own exception type.
  for (int i = 0; i < kLevels; ++i) json += "[{\"dcm400100\":";
  auto row = SampleRow();
  TDicomDataset dataset;
  EXPECT_THROW(kJSON.ParseDataset(json, *row, &dataset), ERESTComunicationException);

  std::string xml = "<dataset>";
  for (int i = 0; i < kLevels; ++i) xml += "<dcm400100><dataset>";
  for (int i = 0; i < kLevels; ++i) xml += "</dataset></dcm400100>";
  xml += "</dataset>";
  // This text is closed properly, and dcm400100 is a sequence the reader does follow, so the
  // refusal has to come from the depth.
  EXPECT_THROW(kXML.ParseDataset(xml, *row, &dataset), ERESTComunicationException);
  std::string other = "<dataset>";
  for (int i = 0; i < kLevels; ++i) other += "<a>";
  for (int i = 0; i < kLevels; ++i) other += "</a>";
  other += "</dataset>";
  EXPECT_NO_THROW(kXML.ParseDataset(other, *row, &dataset)) << "elements that name nothing are never walked";
}

// Sends each value through every place an answer can carry it: id, text column, DICOM element,
// list row, name and value. Only validity is checked, not what replaces the bad characters.
TEST(RESTParseTest, HostileValuesNeverMakeAnInvalidAnswer) {
  // ED A0 80 encodes a surrogate, F4 90 80 80 a number above U+10FFFF, and C0 AF is an overlong
  // slash, so none is valid UTF-8. EF BF BE is valid as U+FFFE but barred from XML. The two
  // printable texts try to end a JSON string and a CDATA section early.
  const std::vector<std::string> values = {
      std::string("a\0b", 3), "\x01\x02\x1F", "\xC3\x28", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xEF\xBF\xBE",         "\"}]>",        "]]><!--",  "\xC0\xAF"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    auto row = FilledSampleRow();
    row->FindItem("s")->SetAsString(value);
    TBaseDataList rows;
    rows.Add(FilledSampleRow());
    rows.GetItem(0).FindItem("s")->SetAsString(value);
    TDicomDataset dataset;
    dataset.AddNewElement(0x00100010)->AddString(value);
    auto dicomRow = DatasetRow();
    archive::detail::SetDatasetBlob(*dicomRow, dataset);
    EXPECT_TRUE(IsValidJSON(kJSON.DatasetWithID(value, *row)));
    EXPECT_TRUE(IsValidJSON(kJSON.DatasetWithID(value, *dicomRow)));
    EXPECT_TRUE(IsValidJSON(kJSON.DatasetList(rows)));
    EXPECT_TRUE(IsValidJSON(kJSON.OkWithID(value)));
    EXPECT_TRUE(IsValidJSON(kJSON.NamedValue(value, value)));
    EXPECT_TRUE(IsValidJSON(kJSON.NameValueList({value + "=" + value})));
    EXPECT_TRUE(IsValidXML(kXML.DatasetWithID(value, *row)));
    EXPECT_TRUE(IsValidXML(kXML.DatasetWithID(value, *dicomRow)));
    EXPECT_TRUE(IsValidXML(kXML.DatasetList(rows)));
    EXPECT_TRUE(IsValidXML(kXML.OkWithID(value)));
    // XML gets a fixed name, since most of these values would be refused as an element name. JSON
    // takes the value as its member name as well.
    EXPECT_TRUE(IsValidXML(kXML.NamedValue("v", value)));
    EXPECT_TRUE(IsValidXML(kXML.NameValueList({value + "=" + value})));
  }
}

}  // namespace
