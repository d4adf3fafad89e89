// The four-level archive query against a seeded database: every level,
// study aggregates, access rules, paging, identities, character sets,
// file lists and wildcard patient IDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "archive/DicomDBQuery.h"
#include "archive/RetrieveFileList.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Stream.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"

using dbitest::TTestDatabase;
using querytest::Put;
using querytest::PutEmpty;
using querytest::PutItem;
using querytest::TObject;
using querytest::Value;
using querytest::Values;

namespace {

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";

using TKeys = std::function<void(TDicomDataset&)>;

class DicomDBQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TObject smith{.PatientName = "Smith^John",
                        .PatientID = "A",
                        .Issuer = "X",
                        .OtherPatientID = "B",
                        .BirthDate = "19600101",
                        .Sex = "M",
                        .StudyUID = "1.1",
                        .StudyDate = "20240110",
                        .Accession = "ACC1",
                        .StudyDescription = "HEAD CT"};
    auto object = [](TObject o, std::string series, std::string date, std::string time, std::string modality,
                     std::string sop, std::string sopClass) {
      o.SeriesUID = std::move(series);
      o.SeriesDate = std::move(date);
      o.SeriesTime = std::move(time);
      o.Modality = std::move(modality);
      o.SOPInstanceUID = std::move(sop);
      o.SOPClassUID = std::move(sopClass);
      return o;
    };
    smithId_ = Store(object(smith, "1.1.1", "20240110", "080000", "CT", "1.1.1.1", kCT));
    Store(object(smith, "1.1.1", "20240110", "080000", "CT", "1.1.1.2", kCT));
    Store(object(smith, "1.1.2", "20240110", "090000", "MR", "1.1.2.1", kMR));
    TObject smith2 = smith;
    smith2.StudyUID = "1.2";
    smith2.StudyDate = "20240220";
    smith2.Accession = "ACC2";
    smith2.StudyDescription = "KNEE";
    Store(object(smith2, "1.2.1", "20240220", "100000", "MR", "1.2.1.1", kMR));
    const TObject mueller{.PatientName = "M\xFCller^Hans",
                          .PatientID = "12345",
                          .Sex = "M",
                          .StudyUID = "1.3",
                          .StudyDate = "20230505",
                          .Accession = "ACC3",
                          .Charset = "ISO_IR 100"};
    Store(object(mueller, "1.3.1", "20230505", "110000", "CT", "1.3.1.1", kCT));
    const TObject jones{.PatientName = "Jones^Amy",
                        .PatientID = "12999",
                        .Issuer = "Y",
                        .Sex = "F",
                        .StudyUID = "1.4",
                        .StudyDate = "20240301",
                        .Accession = "ACC4"};
    Store(object(jones, "1.4.1", "20240301", "120000", "US", "1.4.1.1", "1.2.840.10008.5.1.4.1.1.6.1"));
    t_.Log().Clear();
  }

  std::string Store(const TObject& object) { return querytest::StoreObject(t_.DB(), object); }

  std::unique_ptr<TDatasetList> Find(const TKeys& build, TQRLevel level,
                                     const std::vector<std::string>& access = {}, bool fullRead = true,
                                     std::function<void(TDicomDBQuery&)> setup = {}) {
    TDicomDataset built;
    build(built);
    keys_ = querytest::Reload(built);
    TDicomDBQuery finder;
    if (setup) setup(finder);
    return finder.FindDicom(t_.DB(), *keys_, level, "ARCHIVE", access, fullRead, 16384);
  }

  // The values of a tag over all responses, sorted.
  static std::vector<std::string> Column(const TDatasetList& list, std::uint32_t tag) {
    std::vector<std::string> values;
    for (int i = 0; i < list.GetCount(); ++i) values.push_back(Values(list.GetItem(i), tag));
    std::sort(values.begin(), values.end());
    return values;
  }

  TTestDatabase t_;
  std::string smithId_;
  std::unique_ptr<TDicomDataset> keys_;
};

using TStrings = std::vector<std::string>;

TEST_F(DicomDBQueryTest, EveryLevelUnderBothRoots) {
  struct Case {
    const char* name;
    TQRLevel level;
    TKeys keys;
    std::uint32_t answerTag;
    TStrings answers;
  };
  const std::vector<Case> cases = {
      {"patient root, patients",
       qrlPatient,
       [](auto& k) {
         Put(k, 0x00080052, "PATIENT");
         Put(k, 0x00100010, "*");
         PutEmpty(k, 0x00100020);
         PutEmpty(k, 0x00100040);
       },
       0x00100020,
       {"12345", "12999", "A"}},
      {"patient root, studies of a patient",
       qrlStudy,
       [](auto& k) {
         Put(k, 0x00080052, "STUDY");
         Put(k, 0x00100020, "A");
         PutEmpty(k, 0x0020000D);
       },
       0x0020000D,
       {"1.1", "1.2"}},
      {"study root, studies of a year",
       qrlStudy,
       [](auto& k) {
         Put(k, 0x00080020, "20240101-20241231");
         PutEmpty(k, 0x0020000D);
         PutEmpty(k, 0x00080050);
       },
       0x00080050,
       {"ACC1", "ACC2", "ACC4"}},
      {"study root, studies by name prefix",
       qrlStudy,
       [](auto& k) {
         Put(k, 0x00100010, "smi*");  // names are compared without case and accents
         PutEmpty(k, 0x0020000D);
       },
       0x0020000D,
       {"1.1", "1.2"}},
      {"series of a study",
       qrlSeries,
       [](auto& k) {
         Put(k, 0x0020000D, "1.1");
         PutEmpty(k, 0x0020000E);
         PutEmpty(k, 0x00080060);
       },
       0x00080060,
       {"CT", "MR"}},
      {"instances of a series",
       qrlObjectInstance,
       [](auto& k) {
         Put(k, 0x0020000E, "1.1.1");
         PutEmpty(k, 0x00080018);
       },
       0x00080018,
       {"1.1.1.1", "1.1.1.2"}},
      {"instances of a patient and class",
       qrlObjectInstance,
       [](auto& k) {
         Put(k, 0x00100020, "A");
         Put(k, 0x00080016, kMR);
         PutEmpty(k, 0x00080018);
       },
       0x00080018,
       {"1.1.2.1", "1.2.1.1"}},
      {"unknown patient ID",
       qrlStudy,
       [](auto& k) {
         Put(k, 0x00100020, "NOBODY");
         PutEmpty(k, 0x0020000D);
       },
       0x0020000D,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TDatasetList> found = Find(c.keys, c.level);
    EXPECT_EQ(Column(*found, c.answerTag), c.answers);
    for (int i = 0; i < found->GetCount(); ++i) {
      TDicomDataset& response = found->GetItem(i);
      if (response.FindElement(0x00080052) != nullptr) {
        EXPECT_EQ(Value(response, 0x00080052), QRLevelWord(c.level));
      }
    }
  }
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
}

TEST_F(DicomDBQueryTest, StudyAggregates) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080061, "CT");
        PutEmpty(k, 0x0020000D);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 2);
  std::set<std::string> answers;
  for (int i = 0; i < found->GetCount(); ++i) {
    TDataElement* modalities = found->GetItem(i).FindElement(0x00080061);
    ASSERT_NE(modalities, nullptr);
    std::set<std::string> values;
    for (int v = 0; v < modalities->GetValueCount(); ++v) values.insert(modalities->GetString(v));
    std::string text = Value(found->GetItem(i), 0x0020000D) + ":";
    for (const std::string& v : values) text += v + ";";
    answers.insert(text);
  }
  EXPECT_EQ(answers, (std::set<std::string>{"1.1:CT;MR;", "1.3:CT;"}));

  found = Find(
      [](auto& k) {
        Put(k, 0x00080062, kMR);
        PutEmpty(k, 0x0020000D);
      },
      qrlStudy);
  EXPECT_EQ(Column(*found, 0x0020000D), (TStrings{"1.1", "1.2"}));
  EXPECT_EQ(Column(*found, 0x00080062), (TStrings{std::string(kCT) + "\\" + kMR, kMR}));
}

// The identity list and Modalities in Study come back as text of limited
// length: longer lists are answered whole (identities) or with whole values
// only (modalities), never with a value cut in two.
TEST_F(DicomDBQueryTest, AggregatesLongerThanTheirTextAreAnsweredWithWholeValues) {
  schematest::RunStatements(
      t_.Path(),
      {"execute block as declare i integer = 0; begin while (i < 12) do begin insert into PATIENTIDMAP (ID, "
       "SERVERPATID, DICOMHL7PATIENTID, DICOMHL7ISSUER) values ('LONG' || :i, '" +
           smithId_ +
           "', rpad('L' || lpad(:i, 2, '0'), 60, 'x'), rpad('I' || :i, 60, 'y')); i = i + 1; end end",
       "execute block as declare i integer = 0; begin while (i < 70) do begin insert into DICOMSERIES (ID, "
       "DCM20000D, DCM20000E, DCM080060) values ('MANY' || :i, '1.2', '1.2.9.' || :i, rpad('M' || lpad(:i, "
       "2, "
       "'0'), 16, 'z')); i = i + 1; end end"});
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x0020000D, "1.2");
        PutEmpty(k, 0x00100020);
        PutEmpty(k, 0x00101000);
        PutEmpty(k, 0x00101002);
        PutEmpty(k, 0x00080061);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  TDicomDataset& response = found->GetItem(0);

  std::set<std::string> expectedIds = {"A", "B"};
  for (int i = 0; i < 12; ++i)
    expectedIds.insert(((i < 10 ? "L0" : "L") + std::to_string(i)) + std::string(57, 'x'));
  std::set<std::string> ids = {Value(response, 0x00100020)};
  TDataElement* others = response.FindElement(0x00101000);
  ASSERT_NE(others, nullptr);
  for (int v = 0; v < others->GetValueCount(); ++v) ids.insert(others->GetString(v));
  EXPECT_EQ(ids, expectedIds);
  TDataElement* sequence = response.FindElement(0x00101002);
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->GetValueCount(), 13);

  TDataElement* modalities = response.FindElement(0x00080061);
  ASSERT_NE(modalities, nullptr);
  EXPECT_GE(modalities->GetValueCount(), 50);
  for (int v = 0; v < modalities->GetValueCount(); ++v) {
    const std::string value = modalities->GetString(v);
    EXPECT_TRUE(value == "MR" || (value.size() == 16 && value[0] == 'M' && value.back() == 'z')) << value;
  }
  EXPECT_EQ(
      t_.Log()
          .Matching("[PacsDicomToDB] TDicomDBQuery.FillResultDicomDataset - Modalities in Study cut to ")
          .size(),
      1u);
}

TEST_F(DicomDBQueryTest, AccessRulesAreOred) {
  const std::vector<std::string> rules = {"st.dcm080050 = 'ACC1'", "p.dcm100020 = '12345'"};
  auto studies = [](auto& k) { PutEmpty(k, 0x0020000D); };
  EXPECT_EQ(Column(*Find(studies, qrlStudy, rules, false), 0x0020000D), (TStrings{"1.1", "1.3"}));
  EXPECT_EQ(Column(*Find(studies, qrlStudy, rules, true), 0x0020000D),
            (TStrings{"1.1", "1.2", "1.3", "1.4"}));
  auto accession = [](auto& k) {
    Put(k, 0x00080050, "ACC*");
    PutEmpty(k, 0x0020000D);
  };
  EXPECT_EQ(Column(*Find(accession, qrlStudy, rules, false), 0x0020000D), (TStrings{"1.1", "1.3"}));
}

TEST_F(DicomDBQueryTest, PagedByMaxAndSkipCount) {
  // 160 more studies of one patient, by plain inserts.
  schematest::RunStatements(t_.Path(),
                            {"execute block as declare i integer = 0; begin while (i < 160) do begin "
                             "insert into STUDY (ID, SERVERPATID, DCM20000D) values ('PAGED' || :i, '" +
                             smithId_ + "', '9.' || lpad(:i, 3, '0')); i = i + 1; end end"});
  std::unique_ptr<TDatasetList> found = Find([](auto& k) { PutEmpty(k, 0x0020000D); }, qrlStudy, {}, true,
                                             [](TDicomDBQuery& finder) {
                                               finder.SetMaxCount(50);
                                               finder.SetSkipCount(100);
                                               finder.SetOrderBy("st.dcm20000D");
                                             });
  ASSERT_EQ(found->GetCount(), 50);
  // 1.1 to 1.4 come first.
  EXPECT_EQ(Value(found->GetItem(0), 0x0020000D), "9.096");
  EXPECT_EQ(Value(found->GetItem(49), 0x0020000D), "9.145");
}

TEST_F(DicomDBQueryTest, OrderedSearchesAnswerInTheOrderWholeAndPaged) {
  // 120 studies of one patient with one series each, dates and times that
  // repeat, so that the order needs every one of its columns.
  schematest::RunStatements(
      t_.Path(),
      {"execute block as declare i integer = 0; begin while (i < 120) do begin "
       "insert into STUDY (ID, SERVERPATID, DCM20000D, DCM080020, DCM080030) values ('ORD' || :i, '" +
       smithId_ +
       "', '7.' || lpad(mod(:i * 53, 120), 3, '0'), dateadd(mod(:i * 7, 11) day to timestamp "
       "'2020-01-01'), dateadd(mod(:i, 3) hour to timestamp '2020-01-01 08:00:00')); "
       "insert into DICOMSERIES (ID, DCM20000D, DCM20000E, DCM080021) values ('ORDS' || :i, "
       "'7.' || lpad(mod(:i * 53, 120), 3, '0'), '7.9.' || lpad(:i, 3, '0'), dateadd(mod(:i * 5, 13) day "
       "to timestamp '2021-01-01')); i = i + 1; end end"});
  struct Case {
    const char* name;
    TQRLevel level;
    std::string order;
    std::vector<std::uint32_t> sortKeys;  // answered in ascending order of these...
    std::vector<bool> descending;         // ...each one reversed where true
  };
  const std::vector<Case> cases = {
      {"studies by date and time, newest first",
       qrlStudy,
       "st.dcm080020 desc, st.dcm080030 desc, st.dcm20000D",
       {0x00080020, 0x00080030, 0x0020000D},
       {true, true, false}},
      {"series by date, then UID",
       qrlSeries,
       "se.dcm080021, se.dcm20000E",
       {0x00080021, 0x0020000E},
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = [&c](TDicomDataset& k) {
      if (c.level == qrlSeries) Put(k, 0x00080052, "SERIES");
      for (std::uint32_t tag : c.sortKeys) PutEmpty(k, tag);
    };
    auto find = [&](int max, int skip) {
      return Find(keys, c.level, {}, true, [&](TDicomDBQuery& finder) {
        finder.SetOrderBy(c.order);
        if (max != -1) finder.SetMaxCount(max);
        if (skip != -1) finder.SetSkipCount(skip);
      });
    };
    auto rows = [&c](const TDatasetList& list) {
      std::vector<std::vector<std::string>> values;
      for (int i = 0; i < list.GetCount(); ++i) {
        std::vector<std::string> row;
        for (std::uint32_t tag : c.sortKeys) row.push_back(Value(list.GetItem(i), tag));
        values.push_back(std::move(row));
      }
      return values;
    };
    const std::vector<std::vector<std::string>> whole = rows(*find(-1, -1));
    ASSERT_GE(whole.size(), 120u);
    // The seeded studies' own rows are placed by the engine among these;
    // the dates of these all fall in one year, so their text sorts as the
    // dates do.
    std::vector<std::vector<std::string>> ordered;
    for (const auto& row : whole)
      if (row.back().rfind("7.", 0) == 0) ordered.push_back(row);
    ASSERT_EQ(ordered.size(), 120u);
    std::vector<std::vector<std::string>> expected = ordered;
    std::sort(expected.begin(), expected.end(), [&c](const auto& a, const auto& b) {
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] == b[k]) continue;
        return c.descending[k] ? a[k] > b[k] : a[k] < b[k];
      }
      return false;
    });
    EXPECT_EQ(ordered, expected);
    // Pages are the slices of the whole.
    for (int skip : {0, 37, 110}) {
      const std::vector<std::vector<std::string>> page = rows(*find(25, skip));
      const std::size_t end = std::min(whole.size(), static_cast<std::size_t>(skip) + 25);
      EXPECT_EQ(page, std::vector<std::vector<std::string>>(whole.begin() + skip, whole.begin() + end))
          << "skip " << skip;
    }
  }
}

// Pages in the patient-name order start from what earlier pages showed of
// the order. After each change of the archive every page, read in turn or
// jumped to, again or backwards, is still the slice of the whole order.
TEST_F(DicomDBQueryTest, StudyPagesAreTheSlicesOfTheOrderAcrossChanges) {
  // 60 patients whose names repeat (every seventh has none), with 1 to 7
  // studies each on days that repeat.
  schematest::RunStatements(
      t_.Path(),
      {"execute block as declare i integer = 0; declare j integer; begin while (i < 60) do begin "
       "insert into patients (id, dcm100020, dcm100010) values ('PG' || lpad(:i, 38, '0'), 'PG' || :i, "
       "iif(mod(:i, 7) = 3, null, 'PAGE^' || mod(:i * 13, 17))); j = 0; while (j <= mod(:i, 7)) do begin "
       "insert into study (id, serverpatid, dcm20000d, dcm080020) values ('PS' || lpad(:i * 10 + :j, 38, "
       "'0'), 'PG' || lpad(:i, 38, '0'), '5.' || :i || '.' || :j, dateadd(mod(:j, 3) day to timestamp "
       "'2024-01-01')); j = j + 1; end i = i + 1; end end"});
  // The searches: the whole archive, and one whose access rule reads the
  // ID map, a table of its own.
  const std::vector<std::vector<std::string>> searches = {
      {},
      {"exists (select 1 from patientidmap pi where pi.serverpatid = p.id and pi.dicomhl7patientid starting "
       "with 'MAPPED')"}};
  schematest::RunStatements(
      t_.Path(),
      {"execute block as declare i integer = 0; begin while (i < 60) do begin if (mod(:i, 3) = 0) then "
       "insert into patientidmap (id, serverpatid, dicomhl7patientid) values ('PM' || :i, 'PG' || lpad(:i, "
       "38, '0'), 'MAPPED' || :i); i = i + 1; end end"});
  const auto uids = [&](const std::vector<std::string>& access, int skip, int max, const std::string& order) {
    std::unique_ptr<TDatasetList> found =
        Find([](auto& k) { PutEmpty(k, 0x0020000D); }, qrlStudy, access, access.empty(),
             [&](TDicomDBQuery& finder) {
               finder.SetOrderBy(order);
               finder.SetMaxCount(max);
               if (skip > 0) finder.SetSkipCount(skip);
             });
    std::vector<std::string> values;
    for (int i = 0; i < found->GetCount(); ++i) values.push_back(Value(found->GetItem(i), 0x0020000D));
    return values;
  };
  // The same order, which the search sorts whole instead of paging it.
  const std::string sorted = PagedStudyOrder() + " ";
  const auto check = [&] {
    for (const std::vector<std::string>& access : searches) {
      SCOPED_TRACE(access.empty() ? "the whole archive" : "an access rule on the ID map");
      const std::vector<std::string> whole = uids(access, 0, 10000, sorted);
      ASSERT_GT(whole.size(), access.empty() ? 150u : 40u);
      const auto slice = [&whole](int skip, int max) {
        const std::size_t from = std::min<std::size_t>(skip, whole.size());
        const std::size_t to = std::min<std::size_t>(skip + max, whole.size());
        return std::vector<std::string>(whole.begin() + from, whole.begin() + to);
      };
      for (int skip = 0; skip < static_cast<int>(whole.size()) + 20; skip += 20)
        EXPECT_EQ(uids(access, skip, 20, PagedStudyOrder()), slice(skip, 20)) << "in turn, skip " << skip;
      for (int skip : {171, 171, 3, 120, 77, 200, 1, 41})
        EXPECT_EQ(uids(access, skip, 30, PagedStudyOrder()), slice(skip, 30)) << "jumped to, skip " << skip;
    }
  };
  {
    SCOPED_TRACE("as stored");
    check();
  }
  struct Change {
    const char* name;
    std::string sql;
  };
  const Change changes[] = {
      {"a study of a patient early in the order",
       "insert into study (id, serverpatid, dcm20000d, dcm080020) values ('PSNEW1', (select first 1 id from "
       "patients order by dcm100010, id), '5.new.1', timestamp '2025-01-01')"},
      {"a patient renamed to the end",
       "update patients set dcm100010 = 'ZZZ^LAST' where id = 'PG' || lpad(5, 38, '0')"},
      {"studies removed",
       "delete from study where id starting with 'PS0' and mod(cast(right(id, 6) as integer), 3) = 0"},
      {"names that differ only in case and accents",
       "execute block as begin insert into patients (id, dcm100020, dcm100010) values ('PGU1', 'PGU1', "
       "'M\xC3\xBCller^Ann'); insert into patients (id, dcm100020, dcm100010) values ('PGU2', 'PGU2', "
       "'MULLER^ANN'); insert into study (id, serverpatid, dcm20000d) values ('PSU1', 'PGU1', '5.u.1'); "
       "insert into study (id, serverpatid, dcm20000d) values ('PSU2', 'PGU2', '5.u.2'); insert into study "
       "(id, serverpatid, dcm20000d) values ('PSU3', 'PGU1', '5.u.3'); end"},
      {"a name removed", "update patients set dcm100010 = null where id = 'PGU2'"},
      {"IDs added to the map",
       "insert into patientidmap (id, serverpatid, dicomhl7patientid) select 'PMX' || right(id, 6), id, "
       "'MAPPEDX' "
       "from patients where id starting with 'PG0' and mod(cast(right(id, 2) as integer), 3) = 1"},
      {"an ID gone from the map", "delete from patientidmap where id = 'PM30'"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    schematest::RunStatements(t_.Path(), {change.sql});
    check();
  }
}

// Pages read while studies are stored, by two readers at once, leave no
// place behind that the stores moved: once the stores end, every page is
// the slice of the whole order again.
TEST_F(DicomDBQueryTest, StudyPagesReadWhileStudiesAreStoredEndAsTheSlicesOfTheOrder) {
  schematest::RunStatements(
      t_.Path(),
      {"execute block as declare i integer = 0; begin while (i < 80) do begin insert into patients (id, "
       "dcm100020, dcm100010) values ('RW' || lpad(:i, 38, '0'), 'RW' || :i, 'RACE^' || mod(:i * 7, 29)); "
       "insert into study (id, serverpatid, dcm20000d) values ('RS' || lpad(:i, 38, '0'), 'RW' || lpad(:i, "
       "38, '0'), '6.' || :i); i = i + 1; end end"});
  const auto page = [this](int skip, int max, const std::string& order) {
    TWebRSStudyQueryDataset keys;
    TDicomDBQuery finder;
    finder.SetOrderBy(order);
    finder.SetMaxCount(max);
    if (skip > 0) finder.SetSkipCount(skip);
    std::vector<std::string> uids;
    finder.EachDicom(t_.DB(), keys, qrlStudy, "", {}, true, 10000, [&uids](TDicomDataset& response) {
      uids.push_back(Value(response, 0x0020000D));
      return true;
    });
    return uids;
  };
  std::atomic<bool> storing = true;
  std::vector<std::string> failures(2);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      try {
        for (int skip = 0; storing.load(); skip = (skip + 10) % 120) (void)page(skip, 10, PagedStudyOrder());
      } catch (const std::exception& e) {
        failures[r] = e.what();
      }
    });
  }
  // New studies of patients early and late in the order, one commit each.
  for (int i = 0; i < 40; ++i) {
    schematest::RunStatements(t_.Path(), {"insert into study (id, serverpatid, dcm20000d) values ('RN" +
                                          std::to_string(i) + "', 'RW" + std::string(36, '0') +
                                          (i % 2 ? "00" : "79") + "', '6.n." + std::to_string(i) + "')"});
  }
  storing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<std::string>(2));
  const std::vector<std::string> whole = page(0, 10000, PagedStudyOrder() + " ");
  ASSERT_GE(whole.size(), 120u);
  for (int skip = 0; skip < static_cast<int>(whole.size()); skip += 10) {
    const std::size_t to = std::min<std::size_t>(skip + 10, whole.size());
    EXPECT_EQ(page(skip, 10, PagedStudyOrder()),
              std::vector<std::string>(whole.begin() + skip, whole.begin() + to))
        << "skip " << skip;
  }
}

TEST_F(DicomDBQueryTest, IdentitiesStructureAndFixedAnswers) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080052, "STUDY");
        PutEmpty(k, 0x00080054);
        PutEmpty(k, 0x00100020);
        PutEmpty(k, 0x00100021);
        PutEmpty(k, 0x00101000);
        PutEmpty(k, 0x00101002);
        Put(k, 0x0020000D, "1.1");
        PutItem(k, 0x00081110).AddNewElement(0x00081150);
        k.AddElement(std::make_unique<TStringDataElement>(0x71110020, VR_LO));
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  TDicomDataset& response = found->GetItem(0);
  EXPECT_EQ(Value(response, 0x00100020), "A");
  EXPECT_EQ(Value(response, 0x00100021), "X");
  EXPECT_EQ(Values(response, 0x00101000), "B");
  TDataElement* others = response.FindElement(0x00101002);
  ASSERT_NE(others, nullptr);
  ASSERT_EQ(others->GetValueCount(), 1);
  EXPECT_EQ(Value(others->GetItem(0), 0x00100020), "B");
  EXPECT_EQ(others->GetItem(0).FindElement(0x00100021), nullptr);
  TDataElement* referenced = response.FindElement(0x00081110);
  ASSERT_NE(referenced, nullptr);
  EXPECT_EQ(referenced->GetValueCount(), 1);
  EXPECT_EQ(Value(response, 0x00080054), "ARCHIVE");
  EXPECT_EQ(Value(response, 0x71110020), smithId_);
  EXPECT_EQ(Value(response, 0x00080052), "STUDY");
  EXPECT_EQ(response.FindElement(0x00080056), nullptr);  // ONLINE only when asked

  found = Find(
      [](auto& k) {
        Put(k, 0x0020000D, "1.1");
        PutEmpty(k, 0x00080056);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  EXPECT_EQ(Value(found->GetItem(0), 0x00080056), "ONLINE");
}

// Each identifier of a patient's ID map finds it at every level, whatever
// the row's own Patient ID column holds (the other ID of a merge, an ID
// fixed away, none at all); an absent issuer matches any issuer, a given
// one only itself.
TEST_F(DicomDBQueryTest, EveryIdentifierOfThePatientFindsIt) {
  struct Case {
    const char* name;
    std::string id;
    std::string issuer;
    bool found;
  };
  const std::vector<Case> cases = {
      {"own ID with its issuer", "A", "X", true},
      {"own ID without issuer", "A", "", true},
      {"own ID with another issuer", "A", "Z", false},
      {"other ID without issuer", "B", "", true},
      {"other ID with an issuer it is not held with", "B", "X", false},
      {"unknown ID", "C", "", false},
  };
  struct Own {
    const char* name;
    std::string statement;
  };
  const std::vector<Own> owns = {
      {"row's own ID as stored", ""},
      {"row's own ID a shared one fixed away", "update patients set dcm100020 = '0', dcm100021 = null"},
      {"row without own ID", "update patients set dcm100020 = null, dcm100021 = null"},
  };
  for (const Own& own : owns) {
    SCOPED_TRACE(own.name);
    if (!own.statement.empty())
      schematest::RunStatements(t_.Path(), {own.statement + " where id = '" + smithId_ + "'"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (TQRLevel level : {qrlPatient, qrlStudy, qrlSeries, qrlObjectInstance}) {
        std::unique_ptr<TDatasetList> found = Find(
            [&](auto& k) {
              Put(k, 0x00100020, c.id);
              if (!c.issuer.empty()) Put(k, 0x00100021, c.issuer);
              PutEmpty(k, 0x00100010);
            },
            level);
        EXPECT_EQ(Column(*found, 0x00100010).empty(), !c.found) << QRLevelWord(level);
        for (int i = 0; i < found->GetCount(); ++i) {
          EXPECT_EQ(Value(found->GetItem(i), 0x00100010), "Smith^John");
          EXPECT_EQ(Value(found->GetItem(i), 0x00100020), "A") << QRLevelWord(level);
        }
      }
    }
  }
}

// The Patient ID answered is the row's own with its issuer, the others
// follow by their values, each once, whatever order the map's rows were
// written in: every server holding the same rows answers alike.
TEST_F(DicomDBQueryTest, IdentifiersAreAnsweredOwnFirstThenByValueEachOnce) {
  const std::string kim = Store({.PatientName = "Kim^Lee",
                                 .PatientID = "K",
                                 .Issuer = "HOSP",
                                 .StudyUID = "1.9",
                                 .StudyDate = "20240101",
                                 .Accession = "ACC9",
                                 .SeriesUID = "1.9.1",
                                 .Modality = "CT",
                                 .SOPInstanceUID = "1.9.1.1",
                                 .SOPClassUID = kCT});
  // Written after the own ID, in an order of no rule; M is held in both
  // forms (a plain Other Patient ID beside its sequence item's issuer).
  schematest::RunStatements(t_.Path(), {"delete from patientidmap where serverpatid = '" + kim + "'"});
  t_.DB().AddPatientIDs(kim, {{"Z", ""}, {"M", "OTHER"}, {"K", "HOSP"}, {"B2", ""}, {"M", ""}});
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00100020, "M");
        PutEmpty(k, 0x00100021);
        PutEmpty(k, 0x00101000);
        PutEmpty(k, 0x00101002);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  TDicomDataset& response = found->GetItem(0);
  EXPECT_EQ(Value(response, 0x00100020), "K");
  EXPECT_EQ(Value(response, 0x00100021), "HOSP");
  EXPECT_EQ(Values(response, 0x00101000), "B2\\M\\Z");
  TDataElement* items = response.FindElement(0x00101002);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->GetValueCount(), 3);
  EXPECT_EQ(Value(items->GetItem(1), 0x00100020), "M");
  EXPECT_EQ(Value(items->GetItem(1), 0x00100021), "OTHER");

  // The hand-out reads them alike.
  const TAnsweredPatient answered = ReadAnsweredPatient(t_.DB(), kim);
  std::vector<std::string> ids;
  for (const TDICOMPatID& id : answered.ids) ids.push_back(id.PatientID + "/" + id.IssuerOfPatientID);
  EXPECT_EQ(ids, (TStrings{"K/HOSP", "B2/", "M/OTHER", "Z/"}));
}

TEST_F(DicomDBQueryTest, KeysInLatin1AreAnsweredInLatin1) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080005, "ISO_IR 100");
        Put(k, 0x00100010, "M\xFCller*");
        PutEmpty(k, 0x0020000D);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  EXPECT_EQ(Value(found->GetItem(0), 0x00080005), "ISO_IR 100");
  EXPECT_EQ(Value(found->GetItem(0), 0x00100010), "M\xFCller^Hans");
  EXPECT_EQ(Value(found->GetItem(0), 0x0020000D), "1.3");
}

TEST_F(DicomDBQueryTest, FileListsNewestSeriesFirst) {
  struct Case {
    const char* name;
    TQRLevel level;
    TKeys keys;
    TStrings urls;
  };
  const std::vector<Case> cases = {
      {"patient",
       qrlPatient,
       [](auto& k) { Put(k, 0x00100020, "A"); },
       {"\\\\files\\1.2.1\\1.2.1.1.dcm", "\\\\files\\1.1.2\\1.1.2.1.dcm", "\\\\files\\1.1.1\\1.1.1.1.dcm",
        "\\\\files\\1.1.1\\1.1.1.2.dcm"}},
      {"study",
       qrlStudy,
       [](auto& k) { Put(k, 0x0020000D, "1.1"); },
       {"\\\\files\\1.1.2\\1.1.2.1.dcm", "\\\\files\\1.1.1\\1.1.1.1.dcm", "\\\\files\\1.1.1\\1.1.1.2.dcm"}},
      {"series",
       qrlSeries,
       [](auto& k) { Put(k, 0x0020000E, "1.1.1"); },
       {"\\\\files\\1.1.1\\1.1.1.1.dcm", "\\\\files\\1.1.1\\1.1.1.2.dcm"}},
      {"image",
       qrlObjectInstance,
       [](auto& k) { Put(k, 0x00080018, "1.1.2.1\\1.3.1.1"); },
       {"\\\\files\\1.1.2\\1.1.2.1.dcm", "\\\\files\\1.3.1\\1.3.1.1.dcm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset built;
    c.keys(built);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    std::unique_ptr<TBaseDataList> rows =
        finder.FindDB(t_.DB(), *keys, TDicomDBQuery::kFileList, c.level, {}, true, 16384);
    TStrings urls;
    for (int i = 0; i < rows->GetCount(); ++i)
      urls.push_back(rows->GetItem(i).FindItem("url")->GetAsString());
    // Series in order, newest first; instances of one series in no fixed
    // order.
    auto series = [](const TStrings& list) {
      TStrings folders;
      for (const std::string& url : list) {
        std::string folder = url.substr(0, url.rfind('\\'));
        if (folders.empty() || folders.back() != folder) folders.push_back(folder);
      }
      return folders;
    };
    EXPECT_EQ(series(urls), series(c.urls));
    TStrings sortedUrls = urls, sortedExpected = c.urls;
    std::sort(sortedUrls.begin(), sortedUrls.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedUrls, sortedExpected);
    if (rows->GetCount() > 0) {
      TBaseDataset& row = rows->GetItem(0);
      for (const char* column : {"url", "dcm080016", "preview", "id", "dcm20000e", "dcm080018"}) {
        EXPECT_NE(row.FindItem(column), nullptr) << column;
      }
      EXPECT_EQ(
          row.FindItem("preview")->GetAsString().substr(row.FindItem("preview")->GetAsString().size() - 5),
          "p.jpg");
    }
  }
}

TEST_F(DicomDBQueryTest, RetrieveFileListsAreReadInPagesToTheEnd) {
  // The patient's four files: pages smaller than, equal to and larger than
  // the list, each file once, in the order of one unpaged read.
  struct Case {
    const char* name;
    int pageSize;
    int pages;
  };
  TDicomDataset built;
  Put(built, 0x00100020, "A");
  std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
  TStrings whole;
  {
    TRetrieveFileList list(t_.DB(), *keys, qrlPatient, {}, true, 100);
    ASSERT_EQ(list.Count(), 4);
    std::unique_ptr<TBaseDataList> page = list.NextPage();
    for (int i = 0; i < page->GetCount(); ++i)
      whole.push_back(page->GetItem(i).FindItem("url")->GetAsString());
    EXPECT_EQ(list.NextPage(), nullptr);
  }
  ASSERT_EQ(whole.size(), 4u);
  for (const Case& c : {Case{"pages of one", 1, 4}, Case{"a full and a short page", 3, 2},
                        Case{"two full pages", 2, 2}, Case{"one page", 4, 1}}) {
    SCOPED_TRACE(c.name);
    TRetrieveFileList list(t_.DB(), *keys, qrlPatient, {}, true, c.pageSize);
    EXPECT_EQ(list.Count(), 4);
    TStrings urls;
    int pages = 0;
    while (std::unique_ptr<TBaseDataList> page = list.NextPage()) {
      ++pages;
      EXPECT_LE(page->GetCount(), c.pageSize);
      for (int i = 0; i < page->GetCount(); ++i)
        urls.push_back(page->GetItem(i).FindItem("url")->GetAsString());
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(urls, whole);
  }
}

TEST_F(DicomDBQueryTest, WildcardPatientIDsMatchThroughTheIdentityMap) {
  auto patients = [](std::string id) {
    return [id](TDicomDataset& k) {
      Put(k, 0x00100020, id);
      PutEmpty(k, 0x00100010);
    };
  };
  EXPECT_EQ(Column(*Find(patients("*"), qrlPatient), 0x00100020), (TStrings{"12345", "12999", "A"}));
  EXPECT_EQ(Column(*Find(patients("12*"), qrlPatient), 0x00100020), (TStrings{"12345", "12999"}));
  EXPECT_EQ(Column(*Find(patients("1299?"), qrlPatient), 0x00100020), (TStrings{"12999"}));
  // Through an Other Patient ID: the patient is answered under its own.
  EXPECT_EQ(Column(*Find(patients("B*"), qrlPatient), 0x00100020), (TStrings{"A"}));
  // The statement lines count the bound values and show none of them.
  EXPECT_EQ(t_.Log().Matching("[PacsDicomToDB] TDicomDBQuery.FindDicom - SQL: ").size(), 4u);
  EXPECT_EQ(t_.Log().Matching("; Params: ").size(), 4u);
  for (const char* value : {"1299", "12%", "B%"}) {
    EXPECT_TRUE(t_.Log().Matching(value).empty()) << value;
  }
}

TEST_F(DicomDBQueryTest, SeriesKeyInAStudyQueryIsAnsweredEmpty) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080060, "MR");
        PutEmpty(k, 0x0020000D);
      },
      qrlStudy);
  EXPECT_EQ(Column(*found, 0x0020000D), (TStrings{"1.1", "1.2", "1.3", "1.4"}));
  EXPECT_EQ(Column(*found, 0x00080060), (TStrings{"", "", "", ""}));
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
  EXPECT_EQ(
      t_.Log()
          .Matching("[PacsDicomToDB] TDicomDBQuery.BuildSQLStatment - Dicom element \"00080060\" is not "
                    "supported by the query level \"STUDY\" or not a database field.")
          .size(),
      1u);
  EXPECT_EQ(t_.Log().Matching("[PacsDicomToDB] TDicomDBQuery.FindDicom - SQL: SELECT FIRST 16384 ").size(),
            1u);
}

// A key longer than its column matches as the column holds the value: a
// description the storing path cut to its column's 64 characters is found
// by the whole text, by its first 100 characters and a wildcard, and by
// its first 64; identifiers, which are refused rather than cut, and keys
// matched against the series and instances find nothing. None of them
// makes the statement fail.
TEST_F(DicomDBQueryTest, KeysLongerThanTheirColumnsMatchAsTheColumnsHoldThem) {
  std::string description;
  // No blanks: the database pads the shorter side of a comparison with them.
  for (int i = 0; description.size() < 1024; ++i) description += "Head" + std::to_string(i) + "_";
  description.resize(1024);
  Store({.PatientName = "Long^Text",
         .PatientID = "LONG",
         .StudyUID = "1.9",
         .StudyDate = "20240401",
         .Accession = "ACC9",
         .StudyDescription = description,
         .SeriesUID = "1.9.1",
         .Modality = "CT",
         .SOPInstanceUID = "1.9.1.1",
         .SOPClassUID = kCT});
  const std::string longText(200, 'X');
  struct Case {
    const char* name;
    std::uint32_t tag;
    std::string value;
    TStrings studies;
  };
  const Case cases[] = {
      {"whole description", 0x00081030, description, {"1.9"}},
      {"first 100 and a wildcard", 0x00081030, description.substr(0, 100) + "*", {"1.9"}},
      {"a wildcard first", 0x00081030, "*" + description.substr(0, 99), {"1.9"}},
      {"first 64", 0x00081030, description.substr(0, 64), {"1.9"}},
      {"first 63", 0x00081030, description.substr(0, 63), {}},
      {"other text", 0x00081030, longText, {}},
      {"patient name", 0x00100010, "Long^Text" + longText + "*", {}},
      {"accession", 0x00080050, "ACC9" + longText, {}},
      {"modality", 0x00080061, "CT" + longText, {}},
      {"sop class", 0x00080062, std::string(kCT) + "." + longText, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TDatasetList> found = Find(
        [&](auto& k) {
          Put(k, c.tag, c.value);
          PutEmpty(k, 0x0020000D);
          if (c.tag != 0x00081030) PutEmpty(k, 0x00081030);
        },
        qrlStudy);
    EXPECT_EQ(Column(*found, 0x0020000D), c.studies);
    if (!c.studies.empty()) {
      EXPECT_EQ(Value(found->GetItem(0), 0x00081030), description.substr(0, 64));
    }
  }
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
}

// Answers are in ascending tag order with Specific Character Set first,
// though the keys held none and it was added, for a name outside ASCII,
// after the others.
TEST_F(DicomDBQueryTest, AnswersAreInAscendingTagOrder) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080052, "STUDY");
        PutEmpty(k, 0x00100010);
        Put(k, 0x00100020, "12345");
        PutEmpty(k, 0x0020000D);
        PutEmpty(k, 0x00080056);
      },
      qrlStudy);
  ASSERT_EQ(found->GetCount(), 1);
  for (int r = 0; r < found->GetCount(); ++r) {
    TDicomDataset& answer = found->GetItem(r);
    ASSERT_GT(answer.GetCount(), 0);
    EXPECT_EQ(answer.GetElement(0).GetTag(), 0x00080005u);
    for (int i = 1; i < answer.GetCount(); ++i)
      EXPECT_LT(answer.GetElement(i - 1).GetTag(), answer.GetElement(i).GetTag()) << i;
  }
}

// The bytes of a response as it goes to a node.
std::string Encoded(TDicomDataset& response) {
  TMemoryStream stream;
  response.SaveToStream(stream, TExplicitVRLittleEndian);
  const auto bytes = stream.Bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every response of each kind of query, in order and byte for byte, is the
// one the list of responses held before they were streamed: a digest of
// them all per kind. The keys cover values and NULLs on neighbouring rows,
// identities and their sequence, aggregates and the character sets.
TEST_F(DicomDBQueryTest, StreamedAnswersOfEachQueryKindKeepTheirDigest) {
  auto studyKeys = [](TDicomDataset& k) {
    Put(k, 0x00080052, "STUDY");
    for (std::uint32_t tag :
         {0x00100010u, 0x00100020u, 0x00100021u, 0x00101000u, 0x00100030u, 0x00100040u, 0x0020000Du,
          0x00080020u, 0x00080030u, 0x00080050u, 0x00200010u, 0x00081030u, 0x00080090u, 0x00080061u,
          0x00080062u, 0x00201206u, 0x00201208u, 0x00080056u, 0x00080054u}) {
      if (k.FindElement(tag) == nullptr) PutEmpty(k, tag);
    }
    PutItem(k, 0x00101002).AddNewElement(0x00100020);
  };
  struct Case {
    const char* name;
    TQRLevel level;
    TKeys keys;
    int answers;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"all studies", qrlStudy, [&](auto& k) { Put(k, 0x00100010, "*"), studyKeys(k); }, 4,
       "C7D720BAE88B2577E0DF677F6DC5D5627185249E"},
      {"name", qrlStudy, [&](auto& k) { Put(k, 0x00100010, "Smith*"), studyKeys(k); }, 2,
       "46406F24FCDFA42283ACBF77F00A67900F87D441"},
      {"date range", qrlStudy, [&](auto& k) { Put(k, 0x00080020, "20240101-20241231"), studyKeys(k); }, 3,
       "8BB5BA5FEF069696788C0E5CB68C952C9BCA5E04"},
      {"accession", qrlStudy, [&](auto& k) { Put(k, 0x00080050, "ACC3"), studyKeys(k); }, 1,
       "0C4044DB57A6462B4048E5621479F6494B940982"},
      {"modality", qrlStudy, [&](auto& k) { Put(k, 0x00080061, "CT"), studyKeys(k); }, 2,
       "A03ADCFD3EE7111AECBF827B508A8E46C10E38AA"},
      {"keys in Latin-1", qrlStudy,
       [&](auto& k) {
         Put(k, 0x00080005, "ISO_IR 100");
         studyKeys(k);
       },
       4, "E9E97887E8A8A84DEB4710215E85DAC40D39F0F1"},
      {"series in study", qrlSeries,
       [](auto& k) {
         Put(k, 0x00080052, "SERIES");
         Put(k, 0x0020000D, "1.1");
         for (std::uint32_t tag :
              {0x0020000Eu, 0x00080060u, 0x00200011u, 0x00080021u, 0x00080031u, 0x00201209u})
           PutEmpty(k, tag);
       },
       2, "272CB6D1750BDCFF86E8AFDD6E98F064AB9C2E9B"},
      {"images in series", qrlObjectInstance,
       [](auto& k) {
         Put(k, 0x00080052, "IMAGE");
         Put(k, 0x0020000D, "1.1");
         Put(k, 0x0020000E, "1.1.1");
         for (std::uint32_t tag : {0x00080018u, 0x00080016u, 0x00200013u}) PutEmpty(k, tag);
       },
       2, "A2A9CC28EEBCE5317AFBC7E56985C2F9E78B9D27"},
      {"patients", qrlPatient,
       [](auto& k) {
         Put(k, 0x00080052, "PATIENT");
         Put(k, 0x00100010, "*");
         for (std::uint32_t tag : {0x00100020u, 0x00100021u, 0x00101000u, 0x00100030u, 0x00100040u})
           PutEmpty(k, tag);
       },
       3, "3B6ECE3C1D300B6654CD27361B3E310789AA97CE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset built;
    c.keys(built);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDigest digest(TDigestKind::Sha1);
    int answers = 0;
    TDicomDBQuery finder;
    const std::int64_t handed =
        finder.EachDicom(t_.DB(), *keys, c.level, "ARCHIVE", {}, true, 16384, [&](TDicomDataset& response) {
          digest.Update(Encoded(response));
          ++answers;
          return true;
        });
    EXPECT_EQ(handed, answers);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(StrToHexStr(digest.Finish().View()), c.digest);
  }
}

// Studies of the patient Smith, written straight into STUDY and DICOMSERIES
// with the series' modalities given (nullptr: NULL); UIDs 9.<n>.
std::vector<std::string> StudyRows(const std::string& serverPatId,
                                   const std::vector<std::vector<const char*>>& studies) {
  auto quoted = [](const char* value) {
    if (value == nullptr) return std::string("NULL");
    std::string text = "'";
    for (const char* c = value; *c != 0; ++c) text += *c == '\'' ? std::string("''") : std::string(1, *c);
    return text + "'";
  };
  std::vector<std::string> statements;
  for (std::size_t n = 0; n < studies.size(); ++n) {
    const std::string uid = "9." + std::to_string(n);
    statements.push_back("insert into STUDY (ID, SERVERPATID, DCM20000D) values ('ST" + uid + "', '" +
                         serverPatId + "', '" + uid + "')");
    for (std::size_t s = 0; s < studies[n].size(); ++s) {
      statements.push_back("insert into DICOMSERIES (ID, DCM20000D, DCM20000E, DCM080060) values ('SE" + uid +
                           "." + std::to_string(s) + "', '" + uid + "', '" + uid + "." + std::to_string(s) +
                           "', " + quoted(studies[n][s]) + ")");
    }
  }
  return statements;
}

// Modalities in Study of every study, as the streamed query answers them
// (values joined by "\", "<none>" without the element).
std::map<std::string, std::string> StreamedModalities(TDBInterface& db, int* answers = nullptr) {
  TDicomDataset built;
  Put(built, 0x00080052, "STUDY");
  PutEmpty(built, 0x0020000D);
  PutEmpty(built, 0x00080061);
  std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
  std::map<std::string, std::string> found;
  TDicomDBQuery finder;
  const std::int64_t handed =
      finder.EachDicom(db, *keys, qrlStudy, "ARCHIVE", {}, true, 16384, [&](TDicomDataset& response) {
        TDataElement* modalities = response.FindElement(0x00080061);
        found[Value(response, 0x0020000D)] = modalities == nullptr ? "<none>" : Values(response, 0x00080061);
        return true;
      });
  if (answers != nullptr) *answers = static_cast<int>(handed);
  return found;
}

// The distinct modalities of each study, their order and the kept one of
// values the column's collation holds equal ("ct" and "CT", "e" and "É",
// "AB" and "ab "), are the database's own: the answer of the aggregate
// LIST(DISTINCT ...) over the study's series, cut to 1,024 characters and
// then to whole values as the answers have always been. Studies of many
// series, with modalities the collation orders apart from their bytes
// ("CT_X" before "CT1"), studies of capital letters and digits only (which
// are sorted by their bytes) beside the others, lists of series too long to
// read whole or answering more than 1,024 characters, and modalities that
// hold the separator.
TEST_F(DicomDBQueryTest, ModalitiesInStudyAreTheDistinctAggregateOfTheDatabase) {
  std::vector<std::vector<const char*>> studies = {
      {"CT", "ct", "Ct"},
      {"ct", "CT"},
      {"\xC3\xA9", "E", "e", "\xC3\x89"},
      {"\xC3\x89", "e", "US", "ab", "AB "},
      {"1.2 ", "1.2"},
      {"", "  ", "MR", nullptr},
      {nullptr},
      {"CT_X", "CTA", "CT1", "CT", "ct_x", "cta"},
      {"A\\B", "MR"},
      {"MR", "mr", "\xC3\x9C", "u", "US", "us ", "SR", "OT", "\xC3\xBC"},
      {"CT1", "CT", "C1", "1C", "A0", "0A", "PT", "CT", "MR", "RTSTRUCT", "M3D", "9"},
      {"MR", "CT", "MR"},
      {"Z\\A", "M"},
  };
  // Forty studies of up to 24 series drawn from the values below, and forty
  // of their capital letters and digits only.
  const std::vector<const char*> pool = {
      "CT", "ct",   "Ct",  "MR",  "mr",    "US",       "us ", "\xC3\x9C", "u",  "\xC3\xBC", "SR", "OT", "PT",
      "",   "CT_X", "ct1", "CT1", nullptr, "\xC3\xA9", "E",   "e",        "Mr", "DX",       "C1", "1C", "XA"};
  std::mt19937 random(11);
  for (int n = 0; n < 40; ++n) {
    std::vector<const char*> series(1 + random() % 24);
    for (const char*& modality : series) modality = pool[random() % pool.size()];
    studies.push_back(series);
  }
  auto plain = [](const char* value) {
    return value != nullptr && *value != 0 &&
           std::string(value).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
  };
  for (int n = 0; n < 40; ++n) {
    std::vector<const char*> series(1 + random() % 24);
    for (const char*& modality : series) {
      do modality = pool[random() % pool.size()];
      while (!plain(modality));
    }
    studies.push_back(series);
  }
  // Three hundred series of 100 distinct long values, capital letters and
  // digits: the answer passes its 1,024 characters.
  static std::vector<std::string> plainValues;
  for (int i = 0; i < 300; ++i) plainValues.push_back("M" + std::to_string(i % 100) + "QQQQQQQQQQQQ");
  std::vector<const char*> plainMany;
  for (const std::string& value : plainValues) plainMany.push_back(value.c_str());
  studies.push_back(plainMany);
  // Five hundred series of 80 distinct long values: the list of series
  // passes its limit, the answer its 1,024 characters.
  static std::vector<std::string> longValues;
  for (int i = 0; i < 500; ++i)
    longValues.push_back((i % 2 ? "v" : "V") + std::to_string(i % 80) + "qqqqqqqqqqqq");
  std::vector<const char*> many;
  for (const std::string& value : longValues) many.push_back(value.c_str());
  studies.push_back(many);
  schematest::RunStatements(t_.Path(), StudyRows(smithId_, studies));

  std::map<std::string, std::string> expected;
  for (const std::vector<std::string>& row : t_.Query(
           "select st.dcm20000D, cast(substring((SELECT List(DISTINCT ser.dcm080060, '\\') from DICOMSERIES "
           "ser where ser.dcm20000D = st.dcm20000D) from 1 for 1024) as varchar(1024)) from STUDY st")) {
    std::string text = row[1];
    if (text == "<null>") {
      expected[row[0]] = "";
      continue;
    }
    // As the answers have always cut the aggregate's text: an empty last
    // value goes, and a text of 1,024 characters loses its last value.
    std::vector<std::string> values;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\\', start)) != std::string::npos; start = end + 1)
      values.push_back(text.substr(start, end - start));
    values.push_back(text.substr(start));
    if (values.back().empty()) values.pop_back();
    int characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    if (characters >= 1024 && !values.empty()) values.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? "\\" : "") + values[i];
    expected[row[0]] = joined;
  }
  ASSERT_EQ(expected.size(), studies.size() + 4);
  // The cases above whose answer the collation decides.
  EXPECT_EQ(expected["9.0"], "ct");
  EXPECT_EQ(expected["9.3"], "ab\\\xC3\x89\\US");

  int answers = 0;
  const std::map<std::string, std::string> found = StreamedModalities(t_.DB(), &answers);
  EXPECT_EQ(answers, static_cast<int>(expected.size()));
  for (const auto& [uid, values] : expected) {
    SCOPED_TRACE(uid);
    auto it = found.find(uid);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second, values);
  }
}

// A Modalities in Study key answers each study once however many of its
// series have that modality, alone and beside a key of the study, and the
// row limit counts studies: the studies that have such a series, as EXISTS
// over their series finds them.
TEST_F(DicomDBQueryTest, StudiesOfSeveralSeriesOfTheModalityAreAnsweredOnce) {
  std::vector<std::vector<const char*>> studies = {{"CT", "CT", "MR"}, {"CT", "ct", "Ct"}, {"MR"}, {"CT"},
                                                   {nullptr, "CT"},    {"MR", "CT", "CT"}};
  for (int n = 0; n < 20; ++n) studies.push_back({"CT", "CT"});
  schematest::RunStatements(t_.Path(), StudyRows(smithId_, studies));
  std::set<std::string> expected;
  for (const std::vector<std::string>& row :
       t_.Query("select st.dcm20000D from STUDY st where exists (select * from DICOMSERIES ser where "
                "ser.dcm20000D = st.dcm20000D and ser.dcm080060 = 'CT')"))
    expected.insert(row[0]);
  ASSERT_EQ(expected.size(), studies.size() - 1 + 2);

  auto search = [&](const char* accession, int rowLimit, std::int64_t* handed) {
    TDicomDataset built;
    Put(built, 0x00080052, "STUDY");
    Put(built, 0x00080061, "CT");
    if (accession != nullptr) Put(built, 0x00080050, accession);
    PutEmpty(built, 0x0020000D);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    std::vector<std::string> uids;
    TDicomDBQuery finder;
    *handed = finder.EachDicom(t_.DB(), *keys, qrlStudy, "ARCHIVE", {}, true, rowLimit,
                               [&](TDicomDataset& response) {
                                 uids.push_back(Value(response, 0x0020000D));
                                 return true;
                               });
    return uids;
  };
  std::int64_t handed = 0;
  std::vector<std::string> uids = search(nullptr, 16384, &handed);
  EXPECT_EQ(handed, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()), expected);
  EXPECT_EQ(uids.size(), expected.size());
  for (int limit : {1, 3, 10}) {
    SCOPED_TRACE(limit);
    uids = search(nullptr, limit, &handed);
    EXPECT_EQ(handed, limit);
    const std::set<std::string> distinct(uids.begin(), uids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(limit));
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), distinct.begin(), distinct.end()));
  }
  EXPECT_EQ(search("ACC1", 16384, &handed), (TStrings{"1.1"}));
  EXPECT_EQ(search("ACC2", 16384, &handed), (TStrings{}));

  // An archive of one modality, by its index statistics, is searched
  // through EXISTS, with the same answers.
  schematest::RunStatements(t_.Path(),
                            {"update DICOMSERIES set dcm080060 = 'CT' where dcm080060 is not null"});
  // Reading every row collects the old versions and their index entries.
  t_.Query("select count(*) from DICOMSERIES");
  schematest::RunStatements(t_.Path(), {"SET STATISTICS INDEX IDX_DICOMSERIES5"});
  expected.clear();
  for (const std::vector<std::string>& row :
       t_.Query("select st.dcm20000D from STUDY st where exists (select * from DICOMSERIES ser where "
                "ser.dcm20000D = st.dcm20000D and ser.dcm080060 = 'CT')"))
    expected.insert(row[0]);
  t_.Log().Clear();
  uids = search(nullptr, 16384, &handed);
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()), expected);
  EXPECT_EQ(uids.size(), expected.size());
  EXPECT_EQ(t_.Log().Matching("EXISTS (select * from DICOMSERIES ser").size(), 1u);
}

// Eight study searches at once, as many as the pool has pairs, each holding
// its pair while it answers, and each reading once more inside its row
// callback (the studies whose modalities are not sorted here): every search
// ends, in time, with the answers of one search alone.
TEST_F(DicomDBQueryTest, ParallelStudySearchesEndWithTheAnswersOfOne) {
  std::vector<std::vector<const char*>> studies;
  for (int n = 0; n < 300; ++n) studies.push_back({"CT", n % 3 ? "MR" : "mr", n % 5 ? "US" : "SR"});
  static std::vector<std::string> longValues;
  for (int i = 0; i < 500; ++i) longValues.push_back("V" + std::to_string(i % 7) + "qqqqqqqqqqqqqqqq");
  std::vector<const char*> many;
  for (const std::string& value : longValues) many.push_back(value.c_str());
  studies.push_back(many);
  schematest::RunStatements(t_.Path(), StudyRows(smithId_, studies));
  const std::map<std::string, std::string> alone = StreamedModalities(t_.DB());
  ASSERT_EQ(alone.size(), studies.size() + 4);
  ASSERT_EQ(alone.at("9.300"),
            "V0qqqqqqqqqqqqqqqq\\V1qqqqqqqqqqqqqqqq\\V2qqqqqqqqqqqqqqqq\\V3qqqqqqqqqqqqqqqq\\"
            "V4qqqqqqqqqqqqqqqq\\V5qqqqqqqqqqqqqqqq\\V6qqqqqqqqqqqqqqqq");

  constexpr int kSearches = 8;
  std::atomic<int> done = 0;
  std::vector<std::map<std::string, std::string>> found(kSearches);
  std::vector<std::string> failures(kSearches);
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i) {
    searches.emplace_back([&, i] {
      try {
        found[i] = StreamedModalities(t_.DB());
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      ++done;
    });
  }
  const bool finished =
      testsupport::WaitUntil([&] { return done.load() == kSearches; }, std::chrono::seconds(60));
  // Searches that wait for each other forever end when the database goes.
  if (!finished) t_.DB().SetConnected(false);
  for (std::thread& search : searches) search.join();
  ASSERT_TRUE(finished);
  for (int i = 0; i < kSearches; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_EQ(found[i], alone) << i;
  }
}

TEST_F(DicomDBQueryTest, StreamingStopsWhenAskedAndMatchesTheList) {
  auto keys = [](auto& k) {
    Put(k, 0x00080052, "STUDY");
    Put(k, 0x00100010, "*");
    for (std::uint32_t tag : {0x00100020u, 0x00100030u, 0x0020000Du, 0x00080050u, 0x00080061u})
      PutEmpty(k, tag);
  };
  std::unique_ptr<TDatasetList> all = Find(keys, qrlStudy);
  ASSERT_EQ(all->GetCount(), 4);
  for (int stopAfter : {1, 2, 4}) {
    SCOPED_TRACE(stopAfter);
    TDicomDataset built;
    keys(built);
    std::unique_ptr<TDicomDataset> reloaded = querytest::Reload(built);
    std::vector<std::string> seen;
    TDicomDBQuery finder;
    const std::int64_t handed = finder.EachDicom(t_.DB(), *reloaded, qrlStudy, "ARCHIVE", {}, true, 16384,
                                                 [&](TDicomDataset& response) {
                                                   seen.push_back(Encoded(response));
                                                   return static_cast<int>(seen.size()) < stopAfter;
                                                 });
    EXPECT_EQ(handed, stopAfter);
    ASSERT_EQ(static_cast<int>(seen.size()), stopAfter);
    for (int i = 0; i < stopAfter; ++i) EXPECT_EQ(seen[i], Encoded(all->GetItem(i))) << i;
  }
  // What the handler raises ends the query and reaches the caller; the
  // connection goes back to the pool, and the next query answers.
  TDicomDataset built;
  keys(built);
  std::unique_ptr<TDicomDataset> reloaded = querytest::Reload(built);
  TDicomDBQuery failing;
  EXPECT_THROW(failing.EachDicom(t_.DB(), *reloaded, qrlStudy, "ARCHIVE", {}, true, 16384,
                                 [](TDicomDataset&) -> bool { throw std::runtime_error("peer gone"); }),
               std::exception);
  EXPECT_EQ(Find(keys, qrlStudy)->GetCount(), 4);
}

}  // namespace

namespace {

// The look-ups that hand one object or one retrieve's files out, in a young
// archive: 1,500 patients of one object each, every table far below the
// size at which statistics used to be computed. Once the statistics keeper
// has looked with its usual settings, each is planned through the indexes,
// not from a scan of a whole table for every object.
TEST(FileLookUpPlanTest, AYoungArchiveLooksObjectsUpThroughTheIndexes) {
  constexpr int kPatients = 1500;
  TTestDatabase t;
  schematest::RunStatements(
      t.Path(),
      {"execute block as declare i integer = 0; declare u varchar(40); begin while (i < " +
       std::to_string(kPatients) +
       ") do begin u = '1.2.9.' || :i; "
       "insert into patients (id, dcm100020) values ('P' || :i, 'PID' || :i); "
       "insert into patientidmap (id, serverpatid, dicomhl7patientid) values ('M' || :i, 'P' || :i, 'PID' || "
       ":i); "
       "insert into study (id, serverpatid, dcm20000d) values ('S' || :i, 'P' || :i, :u); "
       "insert into dicomseries (id, dcm20000d, dcm20000e, dcm080060, urlpath, preview) "
       "values ('E' || :i, :u, :u || '.1', 'CT', 'file:{P:1}\\' || :u || '\\', 'p.jpg'); "
       "insert into dicominstan (id, dcm20000e, dcm080018, dcm080016, filename) "
       "values ('I' || :i, :u || '.1', :u || '.1.1', '1.2.840.10008.5.1.4.1.1.2', :u || '.1.1.dcm'); "
       "i = i + 1; end end"});
  const std::vector<std::string> computed = t.DB().RefreshIndexStatistics(TIndexStatisticsSettings{});
  EXPECT_EQ(computed, (std::vector<std::string>{"PATIENTS", "STUDY", "DICOMSERIES", "DICOMINSTAN"}));

  const std::string study = "1.2.9.700";
  struct Case {
    const char* name;
    TQRLevel level;
    std::vector<std::pair<std::uint32_t, std::string>> keys;
    bool identity;
    const char* index;  // the index the look-up starts from
  };
  for (const Case& c : std::vector<Case>{
           {"WADO-URI: the object's UID",
            qrlObjectInstance,
            {{0x00080018, study + ".1.1"}},
            true,
            "I INDEX (IDX_DICOMINSTAN2)"},
           {"DICOMweb frames: study, series and object",
            qrlObjectInstance,
            {{0x0020000D, study}, {0x0020000E, study + ".1"}, {0x00080018, study + ".1.1"}},
            true,
            nullptr},
           {"C-GET of a study", qrlStudy, {{0x0020000D, study}}, false, "ST INDEX (IDX_STUDY2)"},
           {"C-MOVE of a series",
            qrlSeries,
            {{0x0020000E, study + ".1"}},
            false,
            "SE INDEX (IDX_DICOMSERIES1)"},
       }) {
    SCOPED_TRACE(c.name);
    TDicomDataset built;
    for (const auto& [tag, value] : c.keys) Put(built, tag, value);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    finder.SetWithPatientIdentity(c.identity);
    std::unique_ptr<TBaseDataList> rows =
        finder.FindDB(t.DB(), *keys, TDicomDBQuery::kFileList, c.level, {}, true, 16384);
    ASSERT_EQ(rows->GetCount(), 1);
    EXPECT_EQ(rows->GetItem(0).FindItem("id")->GetAsString(), "P700");

    TDicomDBQuery statement;
    statement.SetWithPatientIdentity(c.identity);
    statement.DB = &t.DB();
    TSQLParamList params;
    const std::string sql =
        statement.BuildSQLStatment(*keys, TDicomDBQuery::kFileList, c.level, {}, true, params, 16384);
    const std::string plan = schematest::Plan(t.Path(), sql);
    SCOPED_TRACE(plan);
    EXPECT_EQ(plan.find("NATURAL"), std::string::npos);
    if (c.index != nullptr) {
      EXPECT_NE(plan.find(c.index), std::string::npos);
    }
  }
}

}  // namespace
