// Appointment texts, links and the counts the calendar lays its boxes out
// by; the two select-box forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RisTestSupport.h"
#include "web/ris/Appointment.h"
#include "web/ris/SelectBox.h"

namespace {

using ristest::At;
using ristest::Day;

// Duration is kept in days, so the minutes are divided by 1440: 30 minutes become 30 / 1440 =
// 0.0208. The result is a unique_ptr because the tests hand it straight to a list's Add.
std::unique_ptr<TMWLAppointment> Step(double start, double minutes, const std::string& name = "Doe^Jane") {
  auto step = std::make_unique<TMWLAppointment>();
  step->Start = start;
  step->Duration = minutes / 1440.0;
  step->PatientName = name;
  return step;
}

TEST(AppointmentTextTest, MinutesRoundHalvesToEven) {
  struct Case {
    const char* name;
    double duration;
    const char* minutes;
  };
  // 1/64 and 3/64 of a day are exact in binary, so 22.5 and 67.5 minutes are real ties and not
  // near misses. Together they pin the rule: rounding half up would give 23 for the first, and
  // cutting off would give 67 for the second.
  const Case cases[] = {
      {"quarter hour", 15.0 / 1440, "15 min"},
      {"22.5 minutes", 1.0 / 64, "22 min"},
      {"67.5 minutes", 3.0 / 64, "68 min"},
      {"zero", 0.0, "0 min"},
  };
  const TFormatSettings format;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVisitAppointment visit;
    visit.Start = At(2024, 3, 5, 9, 5);
    visit.Duration = c.duration;
    visit.PatientName = "Roe";
    EXPECT_EQ(visit.GetTitle("", format), std::string("09:05 Roe ") + c.minutes);
    EXPECT_EQ(visit.GetShortHtml("", format),
              std::string("     <strong>09:05     </strong> Roe ") + c.minutes + "\r");
  }
}

TEST(AppointmentTextTest, EveryTextOfBothKindsEscapesTheStoredValues) {
  const TFormatSettings format;
  // The step's values hold all five characters that need escaping in HTML, and the apostrophe must
  // come out as &apos;. The expected texts are written out in full, so a changed label or
  // separator fails here as well.
  TMWLAppointment step;
  step.Start = At(2024, 3, 5, 14, 30);
  step.Duration = 30.0 / 1440;
  step.PatientName = "<b>Doe</b> & \"Co\"";
  step.AETitle = "CT<1>";
  step.Modality = "C&T";
  step.Physician = "Dr 'Who'";
  EXPECT_EQ(step.GetShortHtml("", format),
            "     <strong>14:30     </strong> &lt;b&gt;Doe&lt;/b&gt; &amp; &quot;Co&quot; 30 min\r");
  EXPECT_EQ(step.GetLongHeader("", format), "&lt;b&gt;Doe&lt;/b&gt; &amp; &quot;Co&quot;");
  EXPECT_EQ(step.GetLongContent("", format),
            "Perf. Physician: Dr &apos;Who&apos;<br/>AE Title: CT&lt;1&gt;<br/>Modality: C&amp;T<br/>");
  EXPECT_EQ(step.GetTitle("", format),
            "14:30 &lt;b&gt;Doe&lt;/b&gt; &amp; &quot;Co&quot;; 30 min; Modality: CT&lt;1&gt;; "
            "Scheduled Physician: Dr &apos;Who&apos;.");

  TVisitAppointment visit;
  visit.Start = At(2024, 3, 5, 8, 0);
  visit.Duration = 15.0 / 1440;
  visit.PatientName = "A<B";
  visit.ReferringPhysician = "R&D";
  visit.AdmittingDiagnoses = "x>y";
  visit.VisitComments = "'q'";
  EXPECT_EQ(visit.GetLongHeader("", format), "A&lt;B");
  EXPECT_EQ(visit.GetLongContent("", format),
            "Ref. Physician: R&amp;D<br/>Admitting Diagnoses Description : x&gt;y<br/>"
            "Visit Comments: &apos;q&apos;<br/>");

  // The base shows nothing.
  TAppointment plain;
  // The four texts are joined so that one comparison covers them: the sum is empty only if each
  // part is.
  EXPECT_EQ(plain.GetShortHtml("", format) + plain.GetLongHeader("", format) +
                plain.GetLongContent("", format) + plain.GetTitle("", format),
            "");
}

TEST(AppointmentTextTest, TheStartTimeFollowsTheSessionsFormat) {
  TFormatSettings format;
  format.TimeSeparator = '.';
  format.ShortTimeFormat = "h:nn";
  auto step = Step(At(2024, 3, 5, 7, 5), 15);
  // A single h gives no leading zero, and the colon of the pattern stands for TimeSeparator, so
  // 07:05 becomes "7.05". The fifth character is the blank before the name; a padded hour would
  // push it out of the substring.
  EXPECT_EQ(step->GetTitle("", format).substr(0, 5), "7.05 ");
}

TEST(AppointmentLinkTest, ContinuesTheQueryTheUrlHolds) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::string> params;
    const char* link;
  };
  // A link ends ready for one more parameter, with "?" or with "&amp;". For "edit?a=1" and x=1 the
  // query is already open, so "&amp;" joins the two and another one closes the link; "edit?" needs
  // nothing added. The ampersand is escaped because the link is HTML text.
  const Case cases[] = {
      {"no query", "ris/schproste/edit", {}, "ris/schproste/edit?"},
      {"query", "edit?a=1", {}, "edit?a=1&amp;"},
      {"ends with ?", "edit?", {}, "edit?"},
      {"params", "edit", {"x=1", "y=2"}, "edit?x=1&amp;y=2&amp;"},
      {"query and params", "edit?a=1", {"x=1"}, "edit?a=1&amp;x=1&amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAppointment appointment;
    appointment.URL = c.url;
    appointment.Params = c.params;
    EXPECT_EQ(appointment.GetLink(), c.link);
  }
}

TEST(AppointmentListTest, DayListsAreSortedCopiesAndLeaveTheListAlone) {
  TAppointmentList list;
  list.Add(Step(At(2024, 3, 5, 11, 0), 30, "late"));
  list.Add(Step(At(2024, 3, 6, 9, 0), 30, "next day"));
  list.Add(Step(At(2024, 3, 5, 9, 0), 30, "early"));
  // Items keep the order they were added in, so item 0 is "late". Its Params show below that a
  // copy carries the base class's fields too.
  list.GetItem(0).Params = {"k=v"};

  // Only the day of the argument counts: both steps of 5 March are found although 9:00 and 11:00
  // lie before 17:00.
  std::unique_ptr<TAppointmentList> day = list.GetDayAppointments(At(2024, 3, 5, 17, 0));
  ASSERT_EQ(day->Count(), 2);
  // The cast to a reference throws std::bad_cast if the copy has lost its derived type, so it
  // checks that as well as the order.
  EXPECT_EQ(dynamic_cast<TMWLAppointment&>(day->GetItem(0)).PatientName, "early");
  auto& late = dynamic_cast<TMWLAppointment&>(day->GetItem(1));
  EXPECT_EQ(late.PatientName, "late");
  EXPECT_EQ(late.Params, std::vector<std::string>{"k=v"});
  EXPECT_NE(&late, &list.GetItem(0)) << "a copy, not the list's own";

  // A day without appointments gives an empty list and not a null pointer; the result is
  // dereferenced at once.
  EXPECT_EQ(list.GetDayAppointments(Day(2024, 3, 7))->Count(), 0);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(dynamic_cast<TMWLAppointment&>(list.GetItem(0)).PatientName, "late") << "unsorted, unchanged";
}

TEST(AppointmentListTest, MostAppointmentsOnOneDayOfTheRange) {
  // The week of Monday 4 March 2024: 3 on Tuesday, 5 on Thursday; 7 on the
  // Sunday before, which lies outside the range.
  TAppointmentList list;
  for (int i = 0; i < 7; ++i) list.Add(Step(At(2024, 3, 3, 8 + i, 0), 15));
  for (int i = 0; i < 3; ++i) list.Add(Step(At(2024, 3, 5, 8 + i, 0), 15));
  for (int i = 0; i < 5; ++i) list.Add(Step(At(2024, 3, 7, 8 + i, 0), 15));
  // 0.99999 of a day is less than a second before midnight, so the range takes in the whole of
  // Sunday the 10th. The answer is the largest count of a single day, 5, and not the sum 3 + 5 =
  // 8.
  EXPECT_EQ(list.MaxAppointmentsPerDay(Day(2024, 3, 4), Day(2024, 3, 10) + 0.99999), 5);
  // A fuller day after the range is not counted.
  for (int i = 0; i < 9; ++i) list.Add(Step(At(2024, 3, 12, 8 + i, 0), 15));
  EXPECT_EQ(list.MaxAppointmentsPerDay(Day(2024, 3, 4), Day(2024, 3, 10) + 0.99999), 5);
  TAppointmentList empty;
  EXPECT_EQ(empty.MaxAppointmentsPerDay(Day(2024, 3, 4), Day(2024, 3, 10)), 0);
}

TEST(AppointmentListTest, ExtraColumnsByFirstFit) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> steps;  // start, minutes
    int extra;
  };
  // In "chain" the step at 10:00 starts just when the one from 9:00 ends, so it goes back into the
  // first column and one extra is enough for three steps. In "outside the window" the step from
  // 7:00 runs until 12:00 and covers the one at 9:00, yet adds no column because it starts before
  // the window.
  const Case cases[] = {
      {"chain", {{At(2024, 3, 5, 9, 0), 60}, {At(2024, 3, 5, 9, 30), 60}, {At(2024, 3, 5, 10, 0), 60}}, 1},
      {"three at once",
       {{At(2024, 3, 5, 9, 0), 30}, {At(2024, 3, 5, 9, 0), 30}, {At(2024, 3, 5, 9, 0), 30}},
       2},
      {"one after another", {{At(2024, 3, 5, 9, 0), 30}, {At(2024, 3, 5, 9, 30), 30}}, 0},
      {"outside the window", {{At(2024, 3, 5, 7, 0), 300}, {At(2024, 3, 5, 9, 0), 30}}, 0},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAppointmentList list;
    for (const auto& [start, minutes] : c.steps) list.Add(Step(start, minutes));
    // The window is given as fractions of a day: 9/24 is 9:00 and 17/24 is 17:00.
    EXPECT_EQ(list.ExtraColumnCount(9.0 / 24, 17.0 / 24), c.extra);
  }
}

// Takes the base class, so it fills both kinds of box, and returns the caller's own box for
// chaining. The options cover two values that differ only in case, an entry without "=", and
// characters that need escaping in value and text.
TSelectBox* FillBox(TSelectBox& box) {
  box.Caption = "Modality";
  box.FormName = "modality";
  box.SelectName = "modality";
  box.SubmitCaption = "Change";
  box.Selected = "CT";
  box.Options = {"all=All", "CT=Computed <Tomography>", "ct=lower case", "noequals", "a\"b=x&y"};
  box.HiddenFields = {"calrange=week", "caldate=45000", "physician=<script>"};
  return &box;
}

TEST(SelectBoxTest, OptionsHiddenFieldsAndTheSelectedOptionByExactCase) {
  TSelectBox box;
  const std::string html = FillBox(box)->GetHtml();
  ristest::ExpectGolden("selectbox.html", html);
  EXPECT_NE(html.find("<option value=\"CT\" selected=\"selected\">"), std::string::npos);
  EXPECT_EQ(html.find("<option value=\"ct\" selected"), std::string::npos);
  EXPECT_EQ(html.find('\n'), std::string::npos) << "lines end with a carriage return alone";

  // Empty lists: a select without options, a form without hidden inputs.
  TSelectBox empty;
  const std::string bare = empty.GetHtml();
  EXPECT_EQ(bare.find("<option"), std::string::npos);
  EXPECT_EQ(bare.find("type=\"hidden\""), std::string::npos);
  EXPECT_NE(bare.find("<form name=\"selectbox\" action=\"\" method=\"get\">"), std::string::npos);
  EXPECT_NE(bare.find("value=\"Save\""), std::string::npos);
}

TEST(SelectBoxTest, PhysicianBoxAddsRadioRows) {
  TPhysicianSelectBox box;
  FillBox(box);
  box.RadioName = "who";
  // Radios and RadioStates go together by index: the first state belongs to "mine", the second to
  // "all".
  box.Radios = {"mine=My <own>", "all=Everyone"};
  box.RadioStates = {"1=t", "0&1=f"};
  ristest::ExpectGolden("physicianselectbox.html", box.GetHtml());

  // Without radios it differs from the plain box only where the table
  // closes: on a line of its own.
  TPhysicianSelectBox noRadios;
  TSelectBox plain;
  // The expected page is derived from the plain box, so the two cannot drift apart unnoticed. If
  // the closing text were not found, replace would throw std::out_of_range and the test would
  // fail.
  std::string expected = FillBox(plain)->GetHtml();
  const std::string closing = "    </tr></table>\r";
  expected.replace(expected.find(closing), closing.size(), "    </tr>\r   </table>\r");
  EXPECT_EQ(FillBox(noRadios)->GetHtml(), expected);

  // Fewer states than radios leave the extra buttons unset.
  box.RadioStates = {"1=t"};
  const std::string shortStates = box.GetHtml();
  EXPECT_NE(shortStates.find("id=\"all\" value=\"\" onchange"), std::string::npos) << shortStates;
}

}  // namespace
