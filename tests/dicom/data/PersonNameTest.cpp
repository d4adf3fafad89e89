// Person-name display patterns, splitting and building, and the sorting of
// dataset lists by one attribute.
#include <gtest/gtest.h>
#include <locale.h>

#include "DatasetTestSupport.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/Tags.h"

namespace {

// The placeholders {1} to {5} stand for family, given, middle, prefix and suffix, the order of the
// parts in the value. Without a pattern the order is prefix, given, middle, family, suffix. With a
// pattern, separators left over at the end vanish, so five placeholders give "Fam, Giv", but a
// leading one stays, as in ", Giv". Groups divided by = are formatted one by one and joined with "
// - ".
TEST(PersonName, FormatByPattern) {
  struct TCase {
    const char* name;
    const char* value;
    const char* pattern;
    const char* expected;
  };
  const TCase cases[] = {
      {"no pattern, all parts", "Fam^Giv^Mid^Pre^Suf", "", "Pre Giv Mid Fam Suf"},
      {"no pattern, inner gaps", "Fam^Giv^^Pre", "", "Pre Giv Fam"},
      {"no pattern, no family name", "^Giv", "", "Giv "},
      {"no pattern, two groups", "Fam^Giv=Fem^Gev", "", "Giv Fam - Gev Fem"},
      {"full pattern", "Fam^Giv", "{1}, {2}, {3}, {4}, {5}", "Fam, Giv"},
      {"western pattern", "Fam^Giv^Mid^Dr.^Jr.", "{4} {2} {3} {1} {5}", "Dr. Giv Mid Fam Jr."},
      {"given first", "Fam^Giv", "{2} {1}", "Giv Fam"},
      {"given first, no family name", "^Giv", "{2} {1}", "Giv"},
      {"suffix not in pattern", "Fam^^^^Suf", "{1}, {2}", "Fam"},
      {"only given name", "^Giv", "{1}, {2}", ", Giv"},
      {"placeholder out of range", "Fam^Giv", "{1} {9}", "Fam"},
      {"empty value", "", "{1}, {2}", ""},
      {"groups with a pattern", "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", "{1} {2}",
       "Yamada Tarou - \xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatPersonName(c.value, c.pattern), c.expected);
  }
  // A number out of range, like {9} above, counts as an empty part. A placeholder that is no
  // number, or text after the last placeholder, throws.
  EXPECT_THROW(FormatPersonName("Fam^Giv", "{1} and {x}"), EDicomException);
  EXPECT_THROW(FormatPersonName("Fam^Giv", "{1} trailing"), EDicomException);
}

// Splitting looks at the carets only. A sixth part is dropped, parts that are not there come out
// empty, and an = stays inside its part, so "Fam=Fem^Gev" has the family name "Fam=Fem". A value
// of several groups has to be divided before it is split.
TEST(PersonName, SplitAndBuild) {
  const TPersonNameParts parts = SplitPersonName("a^b^c^d^e^f");
  EXPECT_EQ(parts.FamilyName, "a");
  EXPECT_EQ(parts.GivenName, "b");
  EXPECT_EQ(parts.MiddleName, "c");
  EXPECT_EQ(parts.Prefix, "d");
  EXPECT_EQ(parts.Suffix, "e");
  const TPersonNameParts grouped = SplitPersonName("Fam=Fem^Gev");
  EXPECT_EQ(grouped.FamilyName, "Fam=Fem");
  EXPECT_EQ(grouped.GivenName, "Gev");
  EXPECT_EQ(SplitPersonName("Fam").MiddleName, "");

  struct TCase {
    const char* name;
    const char* parts[5];
    const char* expected;
  };
  // Carets are written up to the last part that is filled: a prefix without given and middle name
  // gives "Fam^^^Pre", and empty parts at the end leave no caret.
  const TCase cases[] = {
      {"all empty", {"", "", "", "", ""}, ""},
      {"family only", {"Fam", "", "", "", ""}, "Fam"},
      {"inner gaps kept", {"Fam", "", "", "Pre", ""}, "Fam^^^Pre"},
      {"suffix only", {"", "", "", "", "Suf"}, "^^^^Suf"},
      {"all", {"F", "G", "M", "P", "S"}, "F^G^M^P^S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string built = BuildPersonName(c.parts[0], c.parts[1], c.parts[2], c.parts[3], c.parts[4]);
    EXPECT_EQ(built, c.expected);
    const TPersonNameParts back = SplitPersonName(built);
    EXPECT_EQ(back.FamilyName, c.parts[0]);
    EXPECT_EQ(back.Suffix, c.parts[4]);
  }
}

std::unique_ptr<TDicomDataset> WithName(const std::string& name) {
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->AddNewElement(tags::PatientName)->AddString(name);
  return dataset;
}

// Lists the first value of `tag` in list order, each followed by a blank, so the expected texts
// end in a blank too. An element without a value shows as "-". The element itself must be present
// in every dataset, because the result of FindElement is used unchecked.
std::string Names(const TDatasetList& list, std::uint32_t tag = tags::PatientName) {
  std::string out;
  for (int i = 0; i < list.GetCount(); ++i) {
    TDataElement* e = list.GetItem(i).FindElement(tag);
    out += (e->GetValueCount() ? e->GetString(0) : std::string("-")) + " ";
  }
  return out;
}

// Asks for a locale object of its own, which leaves the locale of the process unchanged. The
// object has to be freed again.
bool HaveLocale(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (l) freelocale(l);
  return l != static_cast<locale_t>(0);
}

// German sorting treats u-umlaut as "ue": "mueller" falls between "Mueck" and "Muff", as c comes
// before l and e before f. By its bytes the umlaut would go last. The list is sorted in place, so
// the descending call starts from the ascending order.
TEST(DatasetListSort, TextsByLanguage) {
  TDatasetList list;
  for (const char* name : {"m\xC3\xBCller", "Mueck", "Muff"}) list.Add(WithName(name));
  SortDatasetList(tags::PatientName, list, "de", true);
  EXPECT_EQ(Names(list), "Mueck m\xC3\xBCller Muff ");
  SortDatasetList(tags::PatientName, list, "de", false);
  EXPECT_EQ(Names(list), "Muff m\xC3\xBCller Mueck ");

  // Letter case does not count, in a locale and without one.
  for (const char* language : {"en", "zz"}) {
    SCOPED_TRACE(language);
    TDatasetList mixed;
    for (const char* name : {"bravo", "Charlie", "alpha"}) mixed.Add(WithName(name));
    SortDatasetList(tags::PatientName, mixed, language, true);
    // By bytes the capital C comes before every small letter, which would put Charlie first.
    EXPECT_EQ(Names(mixed), "alpha bravo Charlie ");
  }
  if (HaveLocale("sv_SE.UTF-8")) {
    // Swedish puts a-ring after z; byte order or English would not.
    TDatasetList swedish;
    for (const char* name : {"\xC3\xA5sa", "zorn", "anna"}) swedish.Add(WithName(name));
    SortDatasetList(tags::PatientName, swedish, "sv", true);
    EXPECT_EQ(Names(swedish), "anna zorn \xC3\xA5sa ");
  }
}

// Series numbers are compared as numbers: as texts, 12 would come before 7. An element without a
// value sorts below every number, even -3, so it is first in ascending order and last in
// descending order.
TEST(DatasetListSort, NumbersAndDates) {
  TDatasetList list;
  for (int number : {12, -3, 7}) {
    auto dataset = std::make_unique<TDicomDataset>();
    dataset->AddNewElement(tags::SeriesNumber)->AddInteger(number);
    list.Add(std::move(dataset));
  }
  auto empty = std::make_unique<TDicomDataset>();
  // The element is added but gets no value. Leaving it out altogether would make the sort throw.
  empty->AddNewElement(tags::SeriesNumber);
  list.Add(std::move(empty));
  SortDatasetList(tags::SeriesNumber, list, "en", true);
  EXPECT_EQ(Names(list, tags::SeriesNumber), "- -3 7 12 ");
  SortDatasetList(tags::SeriesNumber, list, "en", false);
  EXPECT_EQ(Names(list, tags::SeriesNumber), "12 7 -3 - ");

  TDatasetList dates;
  for (double day : {45000.0, 44000.0}) {
    auto dataset = std::make_unique<TDicomDataset>();
    dataset->AddNewElement(tags::StudyDate)->AddDateTime(day);
    dates.Add(std::move(dataset));
  }
  // Sorting moves the datasets within the list and does not copy them, so the address still
  // identifies this one afterwards.
  TDicomDataset* later = &dates.GetItem(0);
  SortDatasetList(tags::StudyDate, dates, "en", true);
  EXPECT_EQ(&dates.GetItem(1), later);

  EXPECT_EQ(CompareFloatSortObjects({1.0, nullptr}, {2.0, nullptr}), -1);
  EXPECT_EQ(CompareFloatSortObjects({2.0, nullptr}, {2.0, nullptr}), 0);
  EXPECT_EQ(CompareFloatSortObjects({3.0, nullptr}, {2.0, nullptr}), 1);
}

// A sort that fails must leave the list complete and in its old order. The first tag is in no
// dataset, the series number is missing from the third only, and the sequence is in all of them
// but cannot be compared.
TEST(DatasetListSort, FailuresKeepEveryDataset) {
  struct TCase {
    const char* name;
    std::uint32_t tag;
    const char* message;
  };
  const TCase cases[] = {
      {"missing in the first", 0x00100020, "Data element is not assigned."},
      {"missing in a later one", tags::SeriesNumber, "Data element is not assigned."},
      {"sequence", 0x00081032, "Unsupported data element type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDatasetList list;
    for (int i = 0; i < 3; ++i) {
      auto dataset = WithName("N" + std::to_string(i));
      if (i < 2) dataset->AddNewElement(tags::SeriesNumber)->AddInteger(i);
      dataset->AddNewElement(0x00081032);
      list.Add(std::move(dataset));
    }
    try {
      SortDatasetList(c.tag, list, "en", true);
      // Reached only when the sort did not throw. The exception is caught by hand because its text
      // is checked as well.
      ADD_FAILURE() << "no exception";
    } catch (const EDicomDatasetException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Names(list), "N0 N1 N2 ");
  }
  TDatasetList single;
  single.Add(std::make_unique<TDicomDataset>());
  // A single dataset needs no comparison, so it passes although it has no patient name.
  EXPECT_NO_THROW(SortDatasetList(tags::PatientName, single, "en", true));
}

TEST(DatasetListSort, FoldGermanUmlautsOnlyForGerman) {
  // The literals are split, and the b is written as \x62, because a hex escape takes in every hex
  // digit that follows: the b of Ueber or the last e of Strasse would become part of the byte
  // before it.
  std::vector<std::string> texts = {
      "\xC3\x84rger \xC3\x96l \xC3\x9C\x62"
      "er Stra\xC3\x9F"
      "e",
      "plain"};
  std::vector<std::string> other = texts;
  FoldGermanUmlauts(texts, "de");
  EXPECT_EQ(texts[0], "Aerger Oel Ueber Strasse");
  EXPECT_EQ(texts[1], "plain");
  // Only the plain language code "de" folds; a code with a region leaves the texts as they are.
  FoldGermanUmlauts(other, "de-AT");
  EXPECT_EQ(other[0],
            "\xC3\x84rger \xC3\x96l \xC3\x9C\x62"
            "er Stra\xC3\x9F"
            "e");
}

}  // namespace
