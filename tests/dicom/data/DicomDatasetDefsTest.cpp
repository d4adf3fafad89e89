/*
 * Checks the dataset templates by their counts, order and golden listings, then the builder that
 * turns tag path texts into nested datasets, the independence of template instances, and the
 * sequence multiplicity list. Many tests compare Dump texts, so one string comparison covers
 * order, nesting and VRs together. The process-wide templates and the data dictionary are state
 * shared by the tests, so the test that destroys the registries has to create them again before it
 * ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TemplateCatalogue.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/detail/TemplateTables.h"
#include "support/TempDir.h"

namespace {

using templatetest::Catalogue;
using templatetest::CountAll;
using templatetest::Dump;

// Keeps the stored order and looks at the top level only, so comparing the result with a list
// checks sequence as well as content.
std::vector<std::uint32_t> TopTags(const TDicomDataset& dataset) {
  std::vector<std::uint32_t> tags;
  for (int i = 0; i < dataset.GetCount(); ++i) tags.push_back(dataset.GetElement(i).GetTag());
  return tags;
}

// Gives the first position of the tag, or -1 when it is absent, which is lower than every real
// index.
int IndexOf(const TDicomDataset& dataset, std::uint32_t tag) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    if (dataset.GetElement(i).GetTag() == tag) return i;
  }
  return -1;
}

// Demands exactly one item. Throwing makes a missing sequence fail the running test with its tag
// in the message, instead of going on with a null pointer. The item comes back writable even from
// a const dataset, which the instance tests use to change nested elements.
TDicomDataset& ItemOf(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr || element->GetValueCount() != 1)
    throw std::runtime_error("no item in " + FormatTag(tag));
  return element->GetItem(0);
}

// Visits every element at every depth with the dataset that holds it and
// its level.
void Walk(const TDicomDataset& dataset,
          const std::function<void(const TDicomDataset&, TDataElement&, int)>& visit, int level = 0) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    visit(dataset, element, level);
    // For a plain element GetValueCount counts values, not items, so the class has to be checked
    // before the loop below asks for items.
    if (dynamic_cast<TSequenceDataElement*>(&element) == nullptr) continue;
    for (int item = 0; item < element.GetValueCount(); ++item) Walk(element.GetItem(item), visit, level + 1);
  }
}

std::filesystem::path GoldenFolder() {
  return std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden" / "templates";
}

// --- The catalogue ---------------------------------------------------------

TEST(TemplateCatalogueTest, EveryTemplateHoldsItsDeclaredAttributes) {
  // Adding a template to the catalogue or removing one means changing this number too.
  ASSERT_EQ(Catalogue().size(), 34u);
  for (const auto& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    const auto dataset = c.create();
    // Has to stop the test on failure, since the first and last element are read by index below.
    ASSERT_GT(dataset->GetCount(), 0);
    EXPECT_EQ(dataset->GetCount(), c.topCount);
    EXPECT_EQ(CountAll(*dataset), c.totalCount);
    EXPECT_EQ(dataset->GetElement(0).GetTag(), c.first) << FormatTag(dataset->GetElement(0).GetTag());
    const std::uint32_t last = dataset->GetElement(dataset->GetCount() - 1).GetTag();
    EXPECT_EQ(last, c.last) << FormatTag(last);
    EXPECT_EQ(dataset->Sorted(), c.sorted);
    EXPECT_FALSE(dataset->QueryMode());

    // These two templates come with a character set already filled in. In the others, every
    // element that is not a sequence must start without a value.
    const bool valuesAllowed =
        std::string(c.name) == "TWebRSStudyQueryDataset" || std::string(c.name) == "TWebRSSeriesQueryDataset";
    Walk(*dataset, [&](const TDicomDataset& holder, TDataElement& element, int level) {
      const std::string where = FormatTag(element.GetTag()) + " at level " + std::to_string(level);
      // An unknown tag would have come out as UN (or not at all).
      const TValueRep vr = element.GetValueRep();
      EXPECT_TRUE(vr != VR_UN && vr != VR_XS && vr != VR_NONE) << where;
      EXPECT_EQ(vr, DataDictionary().GetValueRep(element.GetTag())) << where;
      if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
        // Only Modified Attributes Sequence is declared without its item.
        EXPECT_EQ(sequence->GetValueCount(), element.GetTag() == 0x04000550 ? 0 : 1) << where;
      } else if (valuesAllowed && element.GetTag() == 0x00080005) {
        EXPECT_EQ(element.GetValueCount(), 1) << where;
      } else {
        EXPECT_EQ(element.GetValueCount(), 0) << where;
      }
      // Items are in tag order; so is every level of a sorted template.
      if (level > 0 || holder.Sorted()) {
        // Each element is compared with its left neighbour, and index 0 has none. With tags in the
        // order 3, 5, 4 the check at index 2 fails, because 5 is not less than 4.
        const int index = IndexOf(holder, element.GetTag());
        if (index > 0) {
          EXPECT_LT(holder.GetElement(index - 1).GetTag(), element.GetTag()) << where;
        }
      }
      // Items stay sorted even inside a template whose top level keeps list order, so only level 0
      // may be unsorted.
      if (level > 0) {
        EXPECT_TRUE(holder.Sorted()) << where;
      }
    });
  }
}

TEST(TemplateCatalogueTest, EveryDeclaredTagHasADefiniteDictionaryVR) {
  using namespace templatetables;
  std::vector<std::uint32_t> tags;
  // A std::function is used because the lambda calls itself by name, which a lambda held in an
  // auto variable cannot do.
  std::function<void(const TRecipe&)> collect = [&](const TRecipe& recipe) {
    for (const TRecipeStep& step : recipe) {
      // Steps of other kinds add no tag, yet their ItemSteps are still walked. The recursion ends
      // at a step whose list is empty.
      if (step.Kind == TRecipeStep::TKind::kAttribute) tags.push_back(step.Tag);
      collect(step.ItemSteps);
    }
  };
  for (const TRecipe* recipe : {&CodeSequenceMacroRecipe(),
                                &SOPInstanceReferenceMacroRecipe(),
                                &HL7v2HierarchicDesignatorMacroRecipe(),
                                &IssuerOfPatientIDMacroRecipe(),
                                &PersonIdentificationMacroRecipe(),
                                &ContentItemMacroRecipe(),
                                &RequestAttributesMacroRecipe(),
                                &PerformedProcedureStepSummaryMacroRecipe(),
                                &DigitalSignaturesMacroRecipe(),
                                &PatientIdentificationModuleRecipe(),
                                &PatientDemographicModuleRecipe(),
                                &PatientMedicalModuleRecipe(),
                                &PatientModuleRecipe(),
                                &GeneralStudyModuleRecipe(),
                                &PatientStudyModuleRecipe(),
                                &GeneralSeriesModuleRecipe(),
                                &EncapsulatedDocumentSeriesModuleRecipe(),
                                &GeneralEquipmentModuleRecipe(),
                                &SCEquipmentModuleRecipe(),
                                &EncapsulatedDocumentModuleRecipe(),
                                &SOPCommonModuleRecipe(),
                                &RISPatientRecipe(),
                                &ModalityWorklistBrokerRecipe(),
                                &MPPSStatusRecipe(),
                                &WebRSStudyQueryRecipe(),
                                &WebRSSeriesQueryRecipe(),
                                &WebRSInstanceQueryRecipe(),
                                &EncapsulatedPDFRecipe()}) {
    collect(*recipe);
  }
  for (const TTagPathTable* table : {&VisitTagPaths(), &ServiceEpisodeTagPaths(), &ImgServRequestTagPaths(),
                                     &RequestProcTagPaths(), &SchedProcStepTagPaths(), &MPPSTagPaths()}) {
    for (const TTagPathEntry& entry : table->Entries) {
      EXPECT_TRUE(entry.HasTag);
      tags.push_back(entry.Tag);
    }
  }
  // Guards the loop below, which would pass without checking anything if the collection came back
  // empty. Repeated tags count each time, so this is a number of declarations, not of distinct
  // tags.
  EXPECT_GT(tags.size(), 900u);
  for (std::uint32_t tag : tags) {
    const TValueRep vr = DataDictionary().GetValueRep(tag);
    EXPECT_TRUE(vr != VR_UN && vr != VR_XS && vr != VR_NONE) << FormatTag(tag);
    EXPECT_FALSE(DataDictionary().GetName(tag).empty()) << FormatTag(tag);
  }
}

// Golden listings of every template: element order, nesting, VRs. Set
// VR_UPDATE_GOLDEN=1 to write them after a deliberate change, then review
// the difference.
TEST(TemplateCatalogueTest, ListingsMatchTheGoldenFiles) {
  // Only the presence of the variable counts, so VR_UPDATE_GOLDEN=0 rewrites the files as well.
  const bool update = std::getenv("VR_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    const std::string file = (GoldenFolder() / (std::string(c.name) + ".txt")).string();
    const std::string dump = Dump(*c.create());
    // The file is read back right after it is written, so an update run still compares and would
    // show a listing that does not survive the round trip.
    if (update) testsupport::WriteFile(file, dump);
    EXPECT_EQ(dump, testsupport::ReadFile(file)) << file;
  }
}

// --- Order within the templates --------------------------------------------

TEST(TemplateOrderTest, WorklistInputRecordKeepsTheOrderOfItsMerges) {
  TModalityWorklistBrokerDataset broker;
  // Stops here on a wrong count, because the fixed indexes up to 108 are read next.
  ASSERT_EQ(broker.GetCount(), 109);
  EXPECT_FALSE(broker.Sorted());
  EXPECT_EQ(broker.GetElement(0).GetTag(), 0x00080005u);
  EXPECT_EQ(broker.GetElement(1).GetTag(), 0x00081120u);
  EXPECT_EQ(broker.GetElement(50).GetTag(), 0x00403001u);
  EXPECT_EQ(broker.GetElement(51).GetTag(), 0x00380060u);
  EXPECT_EQ(broker.GetElement(108).GetTag(), 0x00380032u);
  // The order's issuer of admission comes before the requested procedure's
  // admission ID.
  EXPECT_LT(IndexOf(broker, 0x00380014), IndexOf(broker, 0x00380010));
  // Patient attributes in tag order, then the order's attributes in list
  // order.
  const auto tags = TopTags(broker);
  // The end iterator is exclusive, so this covers indexes 1 to 50. The rising order breaks right
  // after them, where (0038,0060) at index 51 follows (0040,3001) at index 50.
  EXPECT_TRUE(std::is_sorted(tags.begin() + 1, tags.begin() + 51));
  // A higher tag standing before a lower one shows that this part was appended in list order and
  // not sorted.
  EXPECT_EQ(tags[52], 0x00402400u);
  EXPECT_EQ(tags[53], 0x00321032u);
  // A sequence two sources declare holds what both declare: the visit's
  // Referring Physician Identification item is the order's PERSON block.
  EXPECT_EQ(CountAll(ItemOf(broker, 0x00080096)), 14);
}

TEST(TemplateOrderTest, ScheduledStepListsItsFieldsAndSortsItsItems) {
  TRISSchedProcStepDefDataset step;
  // The top level keeps list order, visible in (0040,1001) standing before (0040,0100).
  EXPECT_EQ(TopTags(step), (std::vector<std::uint32_t>{0x00080005, 0x00401001, 0x00400100, 0x00400500}));
  TDicomDataset& scheduled = ItemOf(step, 0x00400100);
  EXPECT_EQ(scheduled.GetElement(0).GetTag(), 0x00080060u);
  // The protocol code item: the four CODE attributes and the context.
  TDicomDataset& protocol = ItemOf(scheduled, 0x00400008);
  EXPECT_EQ(TopTags(protocol),
            (std::vector<std::uint32_t>{0x00080100, 0x00080102, 0x00080103, 0x00080104, 0x00400440}));
  TDicomDataset& context = ItemOf(protocol, 0x00400440);
  EXPECT_EQ(context.GetElement(0).GetTag(), 0x00081199u);
  EXPECT_LT(IndexOf(context, 0x00081199), IndexOf(context, 0x0040A040));
}

TEST(TemplateOrderTest, RecordsAndModulesHoldTheirDistinctiveStructure) {
  TRISVisitDefDataset visit;
  const auto visitTags = TopTags(visit);
  EXPECT_EQ(std::vector<std::uint32_t>(visitTags.begin(), visitTags.begin() + 4),
            (std::vector<std::uint32_t>{0x00080005, 0x00080080, 0x00080081, 0x00080082}));

  TRISMPPSDefDataset mpps;
  // The same tag has to exist in two places, at the top level and inside the item of (0040,030E).
  EXPECT_NE(mpps.FindElement(0x00400310), nullptr);
  EXPECT_NE(ItemOf(mpps, 0x0040030E).FindElement(0x00400310), nullptr);

  TDICOMContentItemMacro content;
  EXPECT_EQ(TopTags(ItemOf(content, 0x00081199)),
            (std::vector<std::uint32_t>{0x00081150, 0x00081155, 0x00081160, 0x0062000B}));

  // The request attributes' protocol context item: the content item's 12
  // attributes and the modifier sequence, no code attribute of its own.
  TDICOMRequestAttributesMacro request;
  TDicomDataset& context = ItemOf(ItemOf(request, 0x00400008), 0x00400440);
  EXPECT_EQ(context.GetCount(), 13);
  EXPECT_NE(context.FindElement(0x00400441), nullptr);
  EXPECT_EQ(context.FindElement(0x00080100), nullptr);

  TMPPSStatusDataset status;
  EXPECT_EQ(TopTags(ItemOf(status, 0x00400270)), (std::vector<std::uint32_t>{0x0020000D, 0x00400009}));

  TWebRSStudyQueryDataset study;
  // This is the one value that the catalogue test allows in this template. The instance query
  // below does not declare the attribute at all.
  EXPECT_EQ(study.FindElement(0x00080005)->GetString(0), "ISO_IR 192");
  TWebRSInstanceQueryDataset instance;
  EXPECT_EQ(instance.FindElement(0x00080005), nullptr);

  TEncapsulatedPDFDataset pdf;
  const auto pdfTags = TopTags(pdf);
  // A count of 1 rules out a missing element and a doubled one, which a plain FindElement could
  // not tell apart.
  EXPECT_EQ(std::count(pdfTags.begin(), pdfTags.end(), 0x00080060u), 1);
  EXPECT_EQ(std::count(pdfTags.begin(), pdfTags.end(), 0x00200013u), 1);
}

TEST(TemplateOrderTest, MergingASortedTemplateSwitchesTheTargetToTagOrder) {
  TRISServiceEpisodeDefDataset episode;
  // A target that was sorted from the start would make the check after the merge prove nothing.
  ASSERT_FALSE(episode.Sorted());
  TDICOMSOPInstanceReferenceMacro reference;
  episode.Merge(reference, 3);
  EXPECT_TRUE(episode.Sorted());
  // Added in tag order now: before (0038,0060) of the list.
  EXPECT_EQ(TopTags(episode), (std::vector<std::uint32_t>{0x00080005, 0x00081150, 0x00081155, 0x00380060,
                                                          0x00380064, 0x00380062}));
}

// --- Building from tag paths -----------------------------------------------

TEST(TagPathBuildTest, BuildsAsTheListSays) {
  // The sorted flag concerns the top level only. Items come out in tag order even in the cases
  // where it is false.
  struct TCase {
    const char* name;
    std::vector<std::string> paths;
    bool sorted;
    const char* dump;
  };
  // The number of marks is the level of a path. A path may go one level deeper only right below a
  // sequence, and any larger step ends the build, keeping what was built so far. A malformed tag
  // is merely skipped. In the case that closes level by level, ">(0040,0001)" follows a path at
  // level 3, so two items are closed and the element joins the first item, where tag order puts it
  // before (0040,000B).
  const TCase cases[] = {
      {"list order at the top, tag order in items",
       {"(0038,0010)", "(0008,0082)", ">(0008,0102)", ">(0008,0100)", "(0008,0080)"},
       false,
       "(0038,0010) LO Admission ID\n(0008,0082) SQ Institution Code Sequence (1 item)\n"
       ">(0008,0100) SH Code Value\n>(0008,0102) SH Coding Scheme Designator\n"
       "(0008,0080) LO Institution Name\n"},
      {"a sorted target puts the top in tag order",
       {"(0038,0010)", "(0008,0080)"},
       true,
       "(0008,0080) LO Institution Name\n(0038,0010) LO Admission ID\n"},
      {"a sequence followed by its own level gets one empty item",
       {"(0008,0082)", "(0008,0080)"},
       false,
       "(0008,0082) SQ Institution Code Sequence (1 item)\n(0008,0080) LO Institution Name\n"},
      {"a deeper list closes items level by level",
       {"(0040,0100)", ">(0040,000B)", ">>(0040,1101)", ">>>(0008,0100)", ">(0040,0001)", "(0008,0005)"},
       false,
       "(0040,0100) SQ Scheduled Procedure Step Sequence (1 item)\n"
       ">(0040,0001) AE Scheduled Station AE Title\n"
       ">(0040,000B) SQ Scheduled Performing Physician Identification Sequence (1 item)\n"
       ">>(0040,1101) SQ Person Identification Code Sequence (1 item)\n>>>(0008,0100) SH Code Value\n"
       "(0008,0005) CS Specific Character Set\n"},
      {"a first path with a mark gives nothing", {">(0040,0001)", "(0008,0005)"}, false, ""},
      {"a path deeper than the level in force ends the build",
       {"(0008,0005)", "(0008,0080)", ">(0008,0100)", "(0008,0081)"},
       false,
       "(0008,0005) CS Specific Character Set\n(0008,0080) LO Institution Name\n"},
      {"a path two levels below a sequence ends the build",
       {"(0008,0082)", ">>(0008,0100)", "(0008,0080)"},
       false,
       "(0008,0082) SQ Institution Code Sequence (1 item)\n"},
      {"malformed tags are passed over",
       {"(0010,001)", "(0010,00100)", "(GGGG,0010)", "(0010,0x10)", "", "()", "(0010,0010)"},
       false,
       "(0010,0010) PN Patient's Name\n"},
      {"marks count wherever they stand",
       {"(0008,0082)", "(0008,0100)>", "(0008,0080)"},
       false,
       "(0008,0082) SQ Institution Code Sequence (1 item)\n>(0008,0100) SH Code Value\n"
       "(0008,0080) LO Institution Name\n"},
      {"lower-case digits and text after the parenthesis",
       {"(0008,0082) Institution Code Sequence", ">(0008,010f)"},
       false,
       "(0008,0082) SQ Institution Code Sequence (1 item)\n>(0008,010F) CS Context Identifier\n"},
      {"an unknown tag becomes a sequence that takes the deeper paths",
       {"(0009,1001)", ">(0010,0010)", "(0010,0020)"},
       false,
       "(0009,1001) UN  (1 item)\n>(0010,0010) PN Patient's Name\n(0010,0020) LO Patient ID\n"},
      {"an empty list", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    // Set before the build so that the mode already holds when the first element is added.
    dataset.SetSorted(c.sorted);
    BuildDatasetFromTagPaths(c.paths, dataset);
    EXPECT_EQ(Dump(dataset), c.dump);
  }
}

TEST(TagPathBuildTest, NestingEndsAtLevelTwenty) {
  // Sequences at levels 0 to 24, each path one level below the last.
  std::vector<std::string> paths;
  // Level 0 yields an empty prefix, so the first path lies at the top and the last one carries 24
  // marks.
  for (int level = 0; level < 25; ++level) paths.push_back(std::string(level, '>') + "(0040,0100)");
  // This path is valid at the top level. If paths that are too deep were only skipped, it would
  // add a second top element, so the count of 1 below shows that the build stopped.
  paths.push_back("(0008,0005)");
  TDicomDataset dataset;
  BuildDatasetFromTagPaths(paths, dataset);
  // Levels 0 to 20 are built, each sequence with its item; the path at level
  // 21 ends the build, so nothing after it is read.
  EXPECT_EQ(dataset.GetCount(), 1);
  // One sequence on each of the levels 0 to 20 makes 21 elements.
  EXPECT_EQ(CountAll(dataset), 21);
  const TDicomDataset* item = &dataset;
  for (int level = 0; level <= 20; ++level) {
    ASSERT_EQ(item->GetCount(), 1) << level;
    ASSERT_EQ(item->GetElement(0).GetValueCount(), 1) << level;
    item = &item->GetElement(0).GetItem(0);
  }
  // The loop has moved on to the item of the sequence at level 20, which exists but stays empty.
  EXPECT_EQ(item->GetCount(), 0);

  // A path of thousands of marks ends the build at once.
  TDicomDataset deep;
  // Only level 1 would be allowed after the first path, so the second is rejected and the sequence
  // is the one element left.
  BuildDatasetFromTagPaths(std::vector<std::string>{"(0040,0100)", std::string(100000, '>') + "(0008,0100)"},
                           deep);
  EXPECT_EQ(CountAll(deep), 1);
}

TEST(TagPathBuildTest, TagPathTemplatesEqualTheBuildFromTheirLists) {
  using namespace templatetables;
  struct TCase {
    const char* name;
    const TTagPathTable& table;
    TDefinedDicomDatasetClass create;
    std::size_t paths;
  };
  const TCase cases[] = {
      {"visit", VisitTagPaths(), &CreateDefinedDataset<TRISVisitDefDataset>, 51},
      {"service episode", ServiceEpisodeTagPaths(), &CreateDefinedDataset<TRISServiceEpisodeDefDataset>, 7},
      {"imaging service request", ImgServRequestTagPaths(),
       &CreateDefinedDataset<TRISImgServRequestDefDataset>, 65},
      {"requested procedure", RequestProcTagPaths(), &CreateDefinedDataset<TRISRequestProcDefDataset>, 45},
      {"scheduled step", SchedProcStepTagPaths(), &CreateDefinedDataset<TRISSchedProcStepDefDataset>, 213},
      {"performed step", MPPSTagPaths(), &CreateDefinedDataset<TRISMPPSDefDataset>, 316},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Texts covers all levels with the blocks already expanded. The scheduled step therefore has
    // 213 paths although its top level holds just 4 elements.
    EXPECT_EQ(c.table.Texts.size(), c.paths);
    TDicomDataset built;
    // These templates keep list order at the top. A sorted build would place (0040,0100) before
    // (0040,1001) and the listings would differ.
    built.SetSorted(false);
    BuildDatasetFromTagPaths(c.table.Texts, built);
    EXPECT_EQ(Dump(built), Dump(*c.create()));
  }
  // The blocks expand with the marks of the entry that names them.
  const auto& texts = SchedProcStepTagPaths().Texts;
  // The second of these two paths has one mark more than the first, so its element goes into the
  // item of (0040,1101).
  EXPECT_EQ(texts[12], ">>(0040,1101)");
  EXPECT_EQ(texts[13], ">>>(0008,0100)");
}

// --- Instances ---------------------------------------------------------------

TEST(TemplateInstanceTest, InstancesAreEqualAndIndependent) {
  TRISPatientDefDataset first;
  TRISPatientDefDataset second;
  EXPECT_EQ(Dump(first), Dump(second));
  const std::string blank = Dump(RISPatientTemplate());
  EXPECT_EQ(Dump(first), blank);

  // Three kinds of change follow: a value at the top, a value two items deep and a removed
  // element. The deep one matters because instances that shared their items would pass the
  // top-level check alone.
  first.FindElement(0x00100010)->AddString("Doe^Jane");
  ItemOf(ItemOf(first, 0x00101002), 0x00100024).FindElement(0x00400032)->AddString("1.2.3");
  first.RemoveElement(first.FindElement(0x00080005));
  EXPECT_NE(Dump(first), blank);
  EXPECT_EQ(Dump(second), blank);
  EXPECT_EQ(Dump(RISPatientTemplate()), blank);

  // Items made from template classes are fresh instances too.
  TDICOMGeneralStudyModule study;
  // The items of (0008,0096) and (0008,1049) have the same inner structure. A value written into
  // one must not appear in the other, as it would if both used one shared item.
  ItemOf(ItemOf(study, 0x00080096), 0x00401101).FindElement(0x00080100)->AddString("X");
  EXPECT_EQ(ItemOf(ItemOf(study, 0x00081049), 0x00401101).FindElement(0x00080100)->GetValueCount(), 0);
  EXPECT_EQ(Dump(GeneralStudyTemplate()), Dump(TDICOMGeneralStudyModule()));
}

TEST(TemplateInstanceTest, ProcessWideTemplatesExistBetweenStartUpAndShutDown) {
  // Makes the test independent of whether an earlier one has already created the registries.
  CreateDicomRegistries();
  EXPECT_EQ(RISPatientTemplate().GetCount(), 50);
  EXPECT_EQ(RISVisitTemplate().GetCount(), 23);
  EXPECT_EQ(RISMPPSTemplate().GetCount(), 47);
  EXPECT_EQ(RISImgServRequestTemplate().GetCount(), 21);
  EXPECT_EQ(RISRequestProcTemplate().GetCount(), 21);
  EXPECT_EQ(RISSchedProcStepTemplate().GetCount(), 4);
  EXPECT_EQ(RISServiceEpisodeTemplate().GetCount(), 4);
  EXPECT_EQ(SequenceMultiplicityList().GetCount(), 52u);
  EXPECT_EQ(GeneralStudyTemplate().GetCount(), 17);
  const TDICOMGeneralStudyModule* study = &GeneralStudyTemplate();
  CreateDicomRegistries();
  // A second creation call must keep the existing objects, so references taken earlier stay valid.
  EXPECT_EQ(&GeneralStudyTemplate(), study);

  // From here on the study pointer refers to a destroyed object and must not be used again. The
  // accessors have to throw and not create a new template on demand.
  DestroyDicomRegistries();
  EXPECT_THROW(RISPatientTemplate(), ERegistryException);
  EXPECT_THROW(RISServiceEpisodeTemplate(), ERegistryException);
  EXPECT_THROW(SequenceMultiplicityList(), ERegistryException);
  EXPECT_THROW(GeneralStudyTemplate(), ERegistryException);
  // Restores the shared state, since later tests in this process read the same templates and
  // lists.
  CreateDicomRegistries();
  EXPECT_EQ(RISPatientTemplate().GetCount(), 50);
}

// The process-wide templates are read by many threads at once without a
// lock; reading must change nothing in them.
TEST(TemplateInstanceTest, ConcurrentReadersSeeTheSameTemplates) {
  // Reads every process-wide template and the multiplicity list into one string, so a single
  // comparison reveals a change in any of them.
  const auto listAll = [] {
    std::string all = Dump(RISPatientTemplate()) + Dump(RISVisitTemplate()) + Dump(RISMPPSTemplate()) +
                      Dump(RISImgServRequestTemplate()) + Dump(RISRequestProcTemplate()) +
                      Dump(RISSchedProcStepTemplate()) + Dump(RISServiceEpisodeTemplate()) +
                      Dump(GeneralStudyTemplate());
    for (std::size_t i = 0; i < SequenceMultiplicityList().GetCount(); ++i) {
      all += std::to_string(
          SequenceMultiplicityList().GetMultiplicity(SequenceMultiplicityList().GetName(i)).value());
    }
    return all;
  };
  // Taken on one thread before the readers start, as the undisturbed result.
  const std::string expected = listAll();
  // Sized up front with one slot per thread. Each thread writes only its own string and the vector
  // never grows, so no lock is needed.
  std::vector<std::string> seen(8);
  {
    // A std::jthread joins when destroyed, so all writing is over at the end of this inner scope
    // and the strings can be read after it.
    std::vector<std::jthread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // The index is captured by value because the loop changes t while the threads are running.
      readers.emplace_back([&, t] {
        // Each round overwrites the slot, so only the last text is compared. The repetition makes
        // it likelier that the readers overlap.
        for (int round = 0; round < 20; ++round) seen[t] = listAll();
      });
    }
  }
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
}

// --- Sequence multiplicity ---------------------------------------------------

TEST(SequenceMultiplicityTest, LooksUpTheFirstLineOfATagText) {
  TSequenceValueMulti list;
  ASSERT_EQ(list.GetCount(), 52u);
  EXPECT_EQ(list.GetLine(0), "00101002=-1");
  EXPECT_EQ(list.GetLine(7), "00101002=-1");
  EXPECT_EQ(list.GetLine(51), "00400620=-1");
  EXPECT_EQ(list.GetName(1), "00400036");
  EXPECT_EQ(list.GetValueFromIndex(1), "1");
  // The last valid index is 51, so 52 is the first one out of range.
  EXPECT_THROW(list.GetLine(52), ERegistryException);

  // A stored count can itself be -1, so a missing name is reported as an empty optional and not as
  // a number.
  struct TCase {
    const char* key;
    int index;
    std::optional<int> count;
  };
  // A key must match the whole name, ignoring the case of hex digits: "0040a170" finds index 12,
  // while one digit fewer or more finds nothing. A complete line such as "00101002=-1" is not a
  // name either.
  const TCase cases[] = {
      {"00101002", 0, -1},
      {"00400100", 29, 1},
      {"0040A170", 12, -1},
      {"0040a170", 12, -1},
      {"00400270", -1, std::nullopt},
      {"0040A17", -1, std::nullopt},
      {"0040A1700", -1, std::nullopt},
      {"0040A17G", -1, std::nullopt},
      {"", -1, std::nullopt},
      {"00101002=-1", -1, std::nullopt},
      {"=-1", -1, std::nullopt},
      {"0010100=", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(list.IndexOfName(c.key), c.index);
    EXPECT_EQ(list.GetMultiplicity(c.key), c.count);
    EXPECT_EQ(list.GetValue(c.key).empty(), !c.count.has_value());
  }
  // Every sequence the list names is a sequence of the dictionary, and a
  // repeated name repeats its value.
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    const std::string name(list.GetName(i));
    EXPECT_EQ(DataDictionary().GetValueRep(TagTextToTag(name)), VR_SQ) << name;
    // GetValue answers from the first line with this name, GetValueFromIndex from line i itself.
    // Their equality shows that repeated lines never disagree, so stopping at the first match
    // loses nothing.
    EXPECT_EQ(list.GetValue(name), list.GetValueFromIndex(i)) << name;
  }
}

}  // namespace
