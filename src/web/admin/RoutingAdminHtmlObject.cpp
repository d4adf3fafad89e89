/*
 * Serves the administration pages for routing rules: the list, a rule's history, start and stop,
 * deletion, and one form for both new and existing rules. Each command in the table runs one
 * member, and the writing ones end in a redirect to the list. The conditions of a rule live in one
 * encoded text, which TRoutingRule decodes for the form and encodes again on save. SaveRouting
 * gathers its validation errors first and shows the form again with the posted values, writing
 * only when there are none. Compare values pass through a pair of conversions between the
 * session's format and the stored one.
 */
#include "web/admin/RoutingAdminHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "db/DBInterface.h"
#include "db/DatabaseStructure.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/SqlDateTime.h"
#include "services/RoutingRule.h"
#include "services/detail/RoutingRuleCodec.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/admin/SearchFieldDefs.h"
#include "web/admin/detail/FormatText.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/Http.h"
#include "web/framework/PageCommands.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"

using webadmin::detail::FormatText;

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr int kMaxRows = 10000;
constexpr int kMaxHistoryRows = 300;
// ShowRoutingForm and SaveRouting both loop over this count, so the posted names "df.0" to "df.2"
// and "dfn.0" to "dfn.2" match on both sides.
constexpr int kConditionRows = 3;

// Value is what the form posts and the "retryminutes" column stores; Caption is translated when
// the options are built.
struct TRetryOption {
  int Value;
  const char* Caption;
};
// "One Day" stores 144: stored rules and the routing service rely on it.
constexpr TRetryOption kRetryOptions[] = {
    {0, "Never"},     {1, "One Minute"}, {5, "Five Minutes"}, {15, "Fifteen Minute"},
    {60, "One Hour"}, {144, "One Day"},  {-1, "Ever"},        {-2, "Ever with Error Notification (10 Min)"},
};

// A missing column and a null one both read as an empty string. Callers use this to test whether a
// row was really found, by checking that its "id" is not empty.
std::string Text(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

// A column the row does not have is passed over silently.
void SetText(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

// Accepts a whole decimal number and nothing after it: "12x" fails because the reading stops
// before the end of the text. A number too large for strtoll comes back as its limit, which the
// int range check then refuses. On failure `value` keeps what it had.
bool ReadInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long read = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || read < INT32_MIN || read > INT32_MAX) return false;
  value = static_cast<int>(read);
  return true;
}

// A tag key of exactly eight hexadecimal digits, else 0.
std::uint32_t TagOfKey(const std::string& key) {
  // 0 stands for "no usable tag". A nested key such as "00400100_00400009" has 17 characters and
  // ends here too.
  if (key.size() != 8) return 0;
  std::uint32_t tag = 0;
  for (char c : key) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    // Each digit moves the earlier ones up by four bits: after "1", the digit "A" gives 1 * 16 +
    // 10 = 26.
    tag = tag << 4 | static_cast<std::uint32_t>(digit);
  }
  return tag;
}

// Writes the digits from the right, so leading zeros stay: 0x00204000 becomes "00204000". TagOfKey
// reads the result back to the same tag.
std::string TagKey(std::uint32_t tag) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[tag & 0xF];
    tag >>= 4;
  }
  return out;
}

// How a compare value of an attribute is read: by the class of element
// its value representation makes.
enum class TCompareKind { None, Float, Integer, DateTime };

// None covers both an unusable key and a representation that has no numeric or date order here,
// such as plain text. Both conversions of compare values treat it as a failure.
TCompareKind CompareKind(const std::string& tagKey) {
  const std::uint32_t tag = TagOfKey(tagKey);
  if (tag == 0) return TCompareKind::None;
  switch (DataDictionary().GetValueRep(tag)) {
    case VR_FL:
    case VR_FD:
    case VR_DS:
      return TCompareKind::Float;
    case VR_SL:
    case VR_SS:
    case VR_UL:
    case VR_US:
    case VR_IS:
      return TCompareKind::Integer;
    case VR_DA:
    case VR_DT:
    case VR_TM:
      return TCompareKind::DateTime;
    default:
      return TCompareKind::None;
  }
}

// The routing rule's week-day digits: "1" Sunday ... "7" Saturday. The form
// numbers its boxes 1 Monday ... 7 Sunday.
std::string WeekdayDigit(int box) { return std::to_string(box % 7 + 1); }

// A letter outside the list is shown as it is.
std::string StatusText(const std::string& letter) {
  if (letter == "s") return "Success";
  if (letter == "r") return "Retry";
  if (letter == "f") return "Failed";
  if (letter == "n") return "No match";
  if (letter == "d") return "Duplicate";
  if (letter == "e") return "Empty";
  return letter;
}

void AddStatusTexts(THtmlTableColumn& column) {
  for (const char* letter : {"s", "r", "f", "n", "d", "e"}) column.AddValueText(letter, StatusText(letter));
}

// The UTC time of an item as local time, by the offset of its own moment.
void ShiftToLocal(TBaseDataset& row, std::string_view name) {
  TRepDataItem* item = row.FindItem(name);
  // Changes the row in memory for display only; a null time stays null.
  if (item && item->IsSet()) item->SetAsDateTime(platform::UtcToLocalDayCount(item->GetAsDateTime()));
}

}  // namespace

TRoutingAdminHtmlObject::TRoutingAdminHtmlObject(TDynamicHtmlObject* parent)
    : TCatalogueAdminHtmlObject(parent) {
  // The links built in this class spell the path as "admin/routing", so the two must change
  // together.
  Name = "routing";
}

// The rows marked kChanges are the ones that write, and the links and the form that lead to them
// carry ConfirmToken(). "del" only asks, while "realdel" deletes. The table is static, so the
// returned pointer stays valid after the call.
const TPageCommands* TRoutingAdminHtmlObject::CommandTable() const {
  using P = TRoutingAdminHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowRoutingList>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::EditRouting>, ""},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteRouting>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteRouting>, "", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddRouting>, ""},
      {kPost, "insert", "", RunMember<&P::SaveRouting>, "", kChanges},
      {kAnyMethod, "toggle", "", RunMember<&P::ToggleRouting>, "", kChanges},
      {kAnyMethod, "list", "", RunMember<&P::ShowRoutingStatus>, ""},
  };
  static constexpr TPageCommands kTable{"TRoutingAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TRoutingAdminHtmlObject::RenderBeforeChildren() {
  const bool own = TargetObject == this;
  // The translated caption is also the parent path of the two entries below, so all three calls
  // must use the same string.
  const std::string routing = T("Routing");
  AddSubMenuItem(routing, "", "", own, {});
  AddSubMenuItem(T("List Routes"), "", Request().BaseURL + "admin/routing", own && Command.empty(),
                 {routing});
  AddSubMenuItem(T("Add routing"), "", Request().BaseURL + "admin/routing/add", own && Command == "add",
                 {routing});
}

TFormatSettings TRoutingAdminHtmlObject::SessionFormat() const {
  // The form, the save and both compare value conversions take their format from here, so what a
  // user is shown can be read back the same way. Without a session the default settings apply.
  return Session ? GlobalSessionCache().GetFormatSettings(*Session) : TFormatSettings{};
}

// ---------------------------------------------------------------------------
// List, history, start and stop, delete

void TRoutingAdminHtmlObject::ShowRoutingList() {
  auto rules = Request().DB->OpenSQL("select * from routing r order by name", {}, kMaxRows);
  for (int i = 0; i < rules->GetCount(); ++i) {
    TBaseDataset& rule = rules->GetItem(i);
    // These two columns are not part of the query. They are added to each rule in memory and
    // filled from its newest "routingstatus" row, which costs one extra query per rule.
    TRepDataItem& date = rule.AddItem("lastseriesdate", ftDateTime, 0);
    TRepDataItem& status = rule.AddItem("lastseriesstatus", ftString, 1);
    auto last =
        Request().DB->SelectWhere("routingstatus", {"routeid"}, {Text(rule, "id")}, 1, "lastupdate desc");
    if (last->GetCount() > 0) {
      const TRepDataItem* stored = last->GetItem(0).FindItem("lastseriesdate");
      if (stored && stored->IsSet())
        date.SetAsDateTime(platform::UtcToLocalDayCount(stored->GetAsDateTime()));
      status.SetAsString(Text(last->GetItem(0), "lastseriesstatus"));
    } else {
      // A rule without any history gets the letter "e", which the status column shows as "Empty".
      status.SetAsString("e");
    }
  }
  // Receiver names read once for the whole list.
  auto users = Request().DB->SelectTable("users", kMaxRows);

  THtmlDBStatusTable table(*rules);
  table.SetLanguage(Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetFormatSettings(SessionFormat());
  table.SetCssClass("managetable");
  table.SetTitle(T("Routings"));
  table.SetEditUrl("admin/routing/edit");
  table.SetDeleteUrl("admin/routing/del");
  table.SetStatusField("status");
  const std::string layout = CurrentLayout();
  // Both states share this link, because ToggleRouting works out the new state from the stored
  // one.
  const std::string toggle = "admin/routing/toggle?token=" + ConfirmToken();
  table.AddStatus(T("Running"), "t", layout + "roundgreen.png", toggle, T("Stop routing"), false);
  table.AddStatus(T("Stopped"), "f", layout + "roundred.png", toggle, T("Start routing"), true);
  table.RowLinks.push_back("<a href=\"/admin/routing/list?id=<!--id-->\" title=\"\">" + T("List") + "</a>");
  table.AddColumn(T("Name"), "name", false, false, "");
  table.AddColumn(T("Description"), "description", false, false, "");
  THtmlTableColumn* receiver = table.AddColumn(T("Receiver"), "receiver", false, false, "");
  // The column holds the receiver's user ID; these pairs make it appear as the AE title.
  for (int i = 0; i < users->GetCount(); ++i)
    receiver->AddValueText(Text(users->GetItem(i), "id"), Text(users->GetItem(i), "aetitle"));
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false, "");
  AddStatusTexts(*table.AddColumn(T("Last Series Status"), "lastseriesstatus", false, true, ""));
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

void TRoutingAdminHtmlObject::ShowRoutingStatus() {
  const std::string id = Param("id");
  // With an empty or unknown ID the page still appears, headed "Unknown". The name is escaped here
  // because it is joined directly into the heading's markup further down.
  std::unique_ptr<TRepDataset> rule = id.empty() ? nullptr : Request().DB->GetDatasetByID("routing", id);
  const std::string name =
      rule && !Text(*rule, "id").empty() ? EscapeHtml(Text(*rule, "name")) : T("Unknown");
  // The left joins keep a history row even when its series, study or patient has no matching
  // record; those columns are then null. The newest entries come first, so the row limit cuts off
  // the oldest.
  auto rows = Request().DB->OpenSQL(
      "SELECT p.id, p.DCM100010, ser.DCM080021, ser.DCM080031, r.ID, r.lastupdate, r.LASTSERIESUID, "
      "r.LASTSERIESDATE, r.LASTSERIESSTATUS FROM ROUTINGSTATUS r left join DICOMSERIES ser on (ser.DCM20000E "
      "= "
      "r.LASTSERIESUID) left join STUDY st on (st.DCM20000D = ser.DCM20000D) left join PATIENTS p on (p.ID = "
      "st.SERVERPATID) where r.routeid = :0 order by r.lastupdate desc",
      {id}, kMaxHistoryRows);
  // The session's own pattern for person names; empty without a session.
  const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  for (int i = 0; i < rows->GetCount(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    ShiftToLocal(row, "lastupdate");
    ShiftToLocal(row, "lastseriesdate");
    TRepDataItem* date = row.FindItem("dcm080021");
    const TRepDataItem* time = row.FindItem("dcm080031");
    if (date && date->IsSet() && time && time->IsSet()) {
      const double t = time->GetAsDateTime();
      // Day counts hold the date in the whole part and the time in the fraction. A date of 45000.0
      // and a time of 0.5 give 45000.5, noon of that day. This value is not shifted to local time,
      // unlike the two routing times above.
      date->SetAsDateTime(std::floor(date->GetAsDateTime()) + (t - std::floor(t)));
    }
    if (TRepDataItem* patient = row.FindItem("dcm100010"); patient && patient->IsSet())
      patient->SetAsString(FormatPersonName(patient->GetAsString(), pattern));
  }
  THtmlDBTable table(*rows);
  table.SetLanguage(Language);
  table.SetFormatSettings(SessionFormat());
  table.SetCssClass("managetable");
  table.RowLinks.push_back("<a href=\"/admin/accesslog?SERVERPATID=<!--id-->\" title=\"\">" +
                           T("Access Log") + "</a>");
  table.AddColumn(T("Routing Date"), "lastupdate", false, false, "");
  table.AddColumn(T("Series Received Date"), "lastseriesdate", false, false, "");
  table.AddColumn(T("Series Date"), "dcm080021", false, false, "");
  table.AddColumn(T("Patient's Name"), "dcm100010", false, false, "");
  AddStatusTexts(*table.AddColumn(T("Status"), "lastseriesstatus", false, true, ""));
  std::string html = "<h2>" + T("Route") + " " + name + "</h2>";
  table.GetHtml(html);
  AnswerContent(html);
}

// Flips a rule between running ("t") and stopped ("f"). An empty or unknown ID changes nothing and
// simply leads back to the list.
void TRoutingAdminHtmlObject::ToggleRouting() {
  const std::string id = Param("id");
  std::unique_ptr<TRepDataset> rule = id.empty() ? nullptr : Request().DB->GetDatasetByID("routing", id);
  if (rule && !Text(*rule, "id").empty()) {
    // Only "f" turns into "t"; any other stored value, a null one included, becomes "f", so a rule
    // in an unclear state is stopped first.
    SetText(*rule, "status", Text(*rule, "status") == "f" ? "t" : "f");
    (void)Request().DB->UpdateDataset("routing", *rule);
  }
  RedirectToList();
}

// Changes nothing itself: the confirm box leads to "realdel" with the token. The name is escaped
// for markup while the ID is encoded for a URL, and the "&amp;" is there because the address ends
// up inside markup.
void TRoutingAdminHtmlObject::AskDeleteRouting() {
  std::unique_ptr<TRepDataset> rule = ReadRow("routing", Param("id"));
  AnswerContent(GetConfirmBoxHtml(
      FormatText(T("Should routing: <b>%s</b> be deleted?"), {EscapeHtml(Text(*rule, "name"))}),
      Request().BaseURL + "admin/routing/realdel?id=" + EncodeURLElement(Text(*rule, "id")) +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/routing", T("Routing"), Language));
}

void TRoutingAdminHtmlObject::DeleteRouting() {
  const std::string id = Param("id");
  // Without an ID there is nothing to delete, and the user just returns to the list.
  if (!id.empty()) (void)Request().DB->DeleteDataset("routing", id);
  RedirectToList();
}

// ---------------------------------------------------------------------------
// Compare values

bool TRoutingAdminHtmlObject::ShownToStoredCompareValue(const std::string& tagKey, std::string& value) const {
  // Turns a value typed in the session's format into the stored form. `value` is replaced only
  // after the whole conversion has worked; on a false return it still holds the typed text.
  // Parsing errors are caught here and become that false.
  const TFormatSettings format = SessionFormat();
  try {
    switch (CompareKind(tagKey)) {
      case TCompareKind::Float: {
        // The session's decimal separator only, as the session shows it.
        std::string text = value;
        if (format.DecimalSeparator != '.') {
          // With "," as separator, "1,5" becomes "1.5". A typed "." is refused, since after the
          // replacement it could not be told from a decimal point.
          if (text.find('.') != std::string::npos) return false;
          std::replace(text.begin(), text.end(), format.DecimalSeparator, '.');
        }
        value = services::detail::WriteFloat(services::detail::ReadFloat(text));
        return true;
      }
      case TCompareKind::Integer:
        // Reading and writing the number again leaves it in the codec's own spelling, whatever way
        // it was typed.
        value =
            services::detail::WriteInteger(static_cast<std::int64_t>(services::detail::ReadInteger(value)));
        return true;
      case TCompareKind::DateTime:
        // The typed text follows the session's date format, while the stored text has the codec's
        // fixed one, so a rule does not depend on who saved it.
        value = services::detail::WriteDateTime(StrToDateTimeBySettings(value, format));
        return true;
      case TCompareKind::None:
        return false;
    }
  } catch (const std::exception&) {
  }
  // Every case of the switch returns, so this is reached only after a caught exception.
  return false;
}

std::string TRoutingAdminHtmlObject::StoredToShownCompareValue(const std::string& tagKey,
                                                               const std::string& stored) const {
  // The reverse of ShownToStoredCompareValue, used to fill the form. A stored value that cannot be
  // read, or a tag without a compare kind, gives an empty text instead of an error, so the form
  // still opens.
  const TFormatSettings format = SessionFormat();
  try {
    switch (CompareKind(tagKey)) {
      case TCompareKind::Float: {
        std::string text = services::detail::WriteFloat(services::detail::ReadFloat(stored));
        // The codec writes "." as decimal point; with "," in the session, a stored 1.5 is shown as
        // "1,5".
        std::replace(text.begin(), text.end(), '.', format.DecimalSeparator);
        return text;
      }
      case TCompareKind::Integer:
        return services::detail::WriteInteger(
            static_cast<std::int64_t>(services::detail::ReadInteger(stored)));
      case TCompareKind::DateTime:
        return DateTimeToStrBySettings(services::detail::ReadDateTime(stored), format);
      case TCompareKind::None:
        return {};
    }
  } catch (const std::exception&) {
  }
  return {};
}

// ---------------------------------------------------------------------------
// Form and save

void TRoutingAdminHtmlObject::AddRouting() { ShowRoutingForm("", "", "", "", "", "", 0, false, false); }

void TRoutingAdminHtmlObject::EditRouting() {
  std::unique_ptr<TRepDataset> rule = ReadRow("routing", Param("id"));
  // A null column counts as 0, the "Never" option.
  int retry = 0;
  const TRepDataItem* item = rule->FindItem("retryminutes");
  if (item && item->IsSet()) retry = static_cast<int>(item->GetAsInteger());
  ShowRoutingForm("", Text(*rule, "name"), Text(*rule, "description"), Text(*rule, "receiver"),
                  Text(*rule, "rule"), Text(*rule, "enhanced"), retry, Text(*rule, "frombegin") == "t",
                  Text(*rule, "storecommit") == "t");
}

// Shared by three callers: AddRouting passes blanks, EditRouting the stored row, and SaveRouting
// the posted values together with its messages. Whether the form is for a new rule or an existing
// one depends on the request's "id" and not on an argument.
void TRoutingAdminHtmlObject::ShowRoutingForm(const std::string& message, const std::string& name,
                                              const std::string& description, const std::string& receiverId,
                                              const std::string& ruleText, const std::string& enhanced,
                                              int retryMinutes, bool fromBeginning, bool storageCommitment) {
  const std::string id = Param("id");
  const TFormatSettings format = SessionFormat();
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(T(id.empty() ? "Add routing" : "Edit routing."));
  // Carries the rule's ID on to SaveRouting, which inserts when it is empty and updates otherwise.
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Description"), "desc", "", description));

  auto receivers = Request().DB->OpenSQL(
      "select * from users where   (usertype = :1) or   (usertype = :2) or   (usertype = :3) or   (usertype "
      "= "
      ":4)  order by loginname",
      {"CommonUser", "DicomPrinter", "DicomBurner", "Physician"}, kMaxRows);
  auto receiver = std::make_unique<TSelectHtmlFormField>(T("Receiver"), "receiver", "", "");
  for (int i = 0; i < receivers->GetCount(); ++i) {
    const TBaseDataset& party = receivers->GetItem(i);
    // A party without an address or a port cannot be connected to, so it is not offered as a
    // receiver.
    if (Text(party, "ipaddress").empty() || Text(party, "ipport").empty()) continue;
    // Options are "value=caption": the ID is posted and stored, the AE title is what the user
    // sees.
    receiver->Options.push_back(Text(party, "id") + "=" + Text(party, "aetitle"));
    if (Text(party, "id") == receiverId)
      receiver->SelectedIndex = static_cast<int>(receiver->Options.size()) - 1;
  }
  form.AddField(std::move(receiver));

  auto retry = std::make_unique<TSelectHtmlFormField>(
      T("Connection Error Retry"), "retryminutes",
      T("How long should the server try to send the series, if the connection to the receiver fails."), "");
  for (const TRetryOption& option : kRetryOptions) {
    retry->Options.push_back(std::to_string(option.Value) + "=" + T(option.Caption));
    // The option was just appended, so its index is the size less one. If none matches, the index
    // stays negative, which the check after the loop relies on.
    if (option.Value == retryMinutes) retry->SelectedIndex = static_cast<int>(retry->Options.size()) - 1;
  }
  // A stored value outside the table is offered as itself, so that saving
  // the rule unchanged keeps it.
  if (retry->SelectedIndex < 0) {
    // A stored 30, for instance, adds the option "30=30" at the end and selects it.
    retry->Options.push_back(std::to_string(retryMinutes) + "=" + std::to_string(retryMinutes));
    retry->SelectedIndex = static_cast<int>(retry->Options.size()) - 1;
  }
  form.AddField(std::move(retry));

  auto enhancedField = std::make_unique<TSelectHtmlFormField>(T("Enhanced Routing"), "enhanced",
                                                              T("Send all patients series."), "");
  // The stored value is empty, "all", "prior" or, from the loop below, the eight-digit key of an
  // attribute.
  enhancedField->Options = {"=" + T("False"), "all=" + T("All"), "prior=" + T("Prior")};
  // The set removes tags that occur in more than one module and puts the options in tag order.
  std::set<std::uint32_t> tags = {0x00324000, 0x00204000};
  {
    // The three modules are created just to read which attributes they contain.
    TDICOMGeneralStudyModule study;
    TDICOMPatientStudyModule patientStudy;
    TDICOMGeneralSeriesModule series;
    for (const TDicomDataset* module :
         {static_cast<const TDicomDataset*>(&study), static_cast<const TDicomDataset*>(&patientStudy),
          static_cast<const TDicomDataset*>(&series)}) {
      for (int i = 0; i < module->GetCount(); ++i) tags.insert(module->GetElement(i).GetTag());
    }
  }
  for (std::uint32_t tag : tags) {
    if (DataDictionary().GetValueRep(tag) == VR_SQ) continue;
    enhancedField->Options.push_back(TagKey(tag) + "=" + T(DataDictionary().GetName(tag)));
  }
  enhancedField->SelectValue(enhanced);
  // An empty value means "False", the first option, and is selected explicitly.
  if (enhanced.empty()) enhancedField->SelectedIndex = 0;
  form.AddField(std::move(enhancedField));

  auto flagField = [&](const std::string& caption, const std::string& fieldName, const std::string& hint,
                       bool value) {
    auto field = std::make_unique<TSelectHtmlFormField>(caption, fieldName, hint, "");
    // The order of the options and the index belong together: 0 is "t", 1 is "f".
    field->Options = {"t=" + T("True"), "f=" + T("False")};
    field->SelectedIndex = value ? 0 : 1;
    return field;
  };
  form.AddField(flagField(T("From Beginning"), "frombegin",
                          T("Start routing with the oldest data available in the system."), fromBeginning));
  form.AddField(
      flagField(T("Use Storage Commitment"), "storecommit",
                T("Warning: Storage commitment may consume a lot of time. Use this option only if the "
                  "receiver ist not reliable."),
                storageCommitment));
  form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Rules"), "", ""));

  TAutoRoutingStringFieldDefs strings;
  TAutoRoutingNumAndDateFieldDefs numbers;
  for (TSearchFieldDefs* defs :
       {static_cast<TSearchFieldDefs*>(&strings), static_cast<TSearchFieldDefs*>(&numbers)}) {
    // Comes before Fill so that the empty choice heads the list. Its empty key is what makes
    // SaveRouting skip the row.
    defs->Add("=None");
    defs->Fill(*Request().DB);
    for (std::string& line : defs->Lines) {
      const std::size_t equals = line.find('=');
      // Translates just the caption after the "=": for "=None" the kept part is "=" and the
      // translated part "None". In a line without "=", npos + 1 wraps to 0, so nothing is kept and
      // the whole line is translated.
      line = line.substr(0, equals + 1) + T(line.substr(equals + 1));
    }
  }

  TRoutingRule rule;
  std::string decodeError;
  (void)rule.DecodeRule(ruleText, decodeError, &format, Language);

  auto incoming = std::make_unique<TSelectHtmlFormField>(T("Incoming AETitle"), "inaetitle", "", "");
  incoming->Options.push_back("=" + T("None"));
  auto parties = Request().DB->SelectTable("users", kMaxRows);
  for (int i = 0; i < parties->GetCount(); ++i) {
    const std::string ae = Text(parties->GetItem(i), "aetitle");
    // An address is required here but, unlike for receivers, no port, as this party is the sending
    // side.
    if (ae.empty() || Text(parties->GetItem(i), "ipaddress").empty()) continue;
    // The rule stores the AE title itself and not a user ID, so the title serves as both value and
    // caption.
    incoming->Options.push_back(ae + "=" + ae);
    if (!rule.AETitle().empty() && ae == rule.AETitle())
      incoming->SelectedIndex = static_cast<int>(incoming->Options.size()) - 1;
  }
  form.AddField(std::move(incoming));
  form.AddField(std::make_unique<TSingleHtmlFormField>(
      T("Activity Time"), "activetime", T("Restrict routing to a fixed period of time."), rule.ActiveTime()));
  form.AddField(
      flagField(T("Route Whole Day"), "routewholedayintimerange",
                T("This setting applies only when \"Activity Time\" is set. Should in the \"Activity "
                  "Time\" all DICOM data from the last 24h been routed?"),
                rule.GetRouteWholeDay()));
  auto weekdays = std::make_unique<TGroupedMultiCheckboxHtmlFormField>(
      T("Week days"), "weekdays",
      T("Restrict routing rule to certain week days.") + " " +
          T("None selected and all select mean both that the rule is active every day."));
  weekdays->SetColumnCount(7);
  for (int box = 1; box <= 7; ++box) {
    // Box 7, Sunday, looks for 7 % 7 + 1 = "1" in the rule; box 1, Monday, looks for "2".
    const bool checked =
        std::find(rule.Weekdays().begin(), rule.Weekdays().end(), WeekdayDigit(box)) != rule.Weekdays().end();
    // ShortDayNames starts with Sunday at index 0, so box 7 takes index 0 and box 1 takes index 1.
    weekdays->AddItem(EscapeHtml(format.ShortDayNames.at(static_cast<std::size_t>(box % 7))),
                      "weekdays." + std::to_string(box), "", checked, "");
  }
  form.AddField(std::move(weekdays));

  for (int n = 0; n < kConditionRows; ++n) {
    // Rows beyond the conditions the rule holds are left blank for new ones.
    const bool has = n < rule.GetDicomFieldCount();
    auto field = std::make_unique<TPropertyListWithEditAndPercentageHtmlFormField>(
        T("DICOM Field"), "df." + std::to_string(n), T("String value"), strings.Lines,
        has ? rule.GetDicomFieldValue(n) : std::string());
    field->SetNoPercentageCaption(T("Exact match (no fuzzy search)"));
    if (has) {
      field->SetSelectedProperty(rule.GetDicomFieldTag(n));
      field->SetSelectedPercentage(rule.GetDicomFieldPercent(n));
    }
    form.AddField(std::move(field));
  }
  for (int n = 0; n < kConditionRows; ++n) {
    const bool has = n < rule.GetCompareFieldCount();
    const std::string tag = has ? rule.GetCompareFieldTag(n) : std::string();
    // These rows post ".tag", ".val" and ".co", where the text conditions above post ".tag",
    // ".val" and ".per"; SaveRouting reads them by those names.
    auto field = std::make_unique<TPropertyListWithEditAndComparisonOperatorHtmlFormField>(
        T("DICOM Field"), "dfn." + std::to_string(n), T("Number"), numbers.Lines,
        has ? StoredToShownCompareValue(tag, rule.GetCompareFieldValue(n)) : std::string());
    if (has) {
      field->SetSelectedProperty(tag);
      field->SetSelectedOperator(rule.GetCompareFieldOperator(n));
    }
    form.AddField(std::move(field));
  }

  std::string html;
  // The message goes in as markup, with the line breaks SaveRouting puts into it. Posted text must
  // therefore be escaped before it becomes part of a message.
  if (!message.empty()) html += "<div class=\"alert alert-danger\">" + message + "</div>";
  form.GetHtml(html);
  AnswerContent(html);
}

void TRoutingAdminHtmlObject::SaveRouting() {
  const TFormatSettings format = SessionFormat();
  std::string message;
  // Collects errors instead of stopping at the first, so the user sees them together. An empty
  // message is later the sign that the row may be written.
  auto fail = [&](const std::string& text) { message += text + "<br />" + kCrLf; };

  const std::string id = Param("id");
  const std::string name = Param("name");
  if (name.size() < 2) fail(T("Routing name is too short!"));
  const std::string description = Param("desc");
  const std::string receiverId = Param("receiver");
  if (receiverId.empty()) fail(T("No receiver defined!"));
  int retry = 0;
  // Any int is accepted, not just those of kRetryOptions, because the form may offer a stored
  // value from outside that table.
  if (!ReadInt(Param("retryminutes"), retry)) {
    retry = 0;
    fail(T("Connection error retry wrong value."));
  }
  const std::string enhanced = Param("enhanced");
  const std::string fromBegin = Param("frombegin");
  const std::string storeCommit = Param("storecommit");

  TRoutingRule rule;
  const std::string inAETitle = Param("inaetitle");
  rule.SetAETitle(inAETitle);
  // A posted ID longer than the column cannot name a party.
  if (!inAETitle.empty() && !receiverId.empty() && receiverId.size() <= 40) {
    std::unique_ptr<TRepDataset> party = Request().DB->GetDatasetByID("users", receiverId);
    // A rule like this would send series straight back to the party they came from.
    if (party && Text(*party, "aetitle") == inAETitle)
      fail(T("Incoming modality and receiver are identical."));
  }
  if (const std::string active = Param("activetime"); !active.empty()) {
    std::string error;
    if (!rule.SetActiveTime(active, error, &format, Language)) message += error;
  }
  // Must follow SetActiveTime, since HasActiveTime depends on it. Without an activity time the
  // posted choice is ignored and the flag is false.
  rule.SetRouteWholeDay(rule.HasActiveTime() && Param("routewholedayintimerange") == "t");
  for (int box = 1; box <= 7; ++box) {
    // Digits are added in box order, so a rule with every box checked holds "2" to "7" and then
    // "1".
    if (Param("weekdays." + std::to_string(box)) == "t") rule.Weekdays().push_back(WeekdayDigit(box));
  }
  // The rule text has no escaping: a "," in a value would split its
  // element, a "/" would cut a compare value from its operator.
  for (int n = 0; n < kConditionRows; ++n) {
    const std::string row = "df." + std::to_string(n);
    const std::string tag = Param(row + ".tag");
    const std::string value = Param(row + ".val");
    // A row without a field or a value is skipped without a message; clearing either one is how a
    // user removes a condition.
    if (tag.empty() || value.empty()) continue;
    if (tag.find(',') != std::string::npos || value.find(',') != std::string::npos) {
      fail(FormatText(T("The value \"%s\" may not contain \",\"."), {EscapeHtml(value)}));
      continue;
    }
    const std::string percent = Param(row + ".per");
    int number = -1;
    if (percent.empty()) {
      // -1 stands for no percentage, which the form captions as an exact match.
      rule.AddDicomField(tag, value, -1);
    } else if (ReadInt(percent, number)) {
      rule.AddDicomField(tag, value, number);
    } else {
      fail(T("Worng fuzzy search percentage."));
      // The condition is kept despite the error, so that the field and its value are still there
      // when the form is shown again.
      rule.AddDicomField(tag, value, -1);
    }
  }
  for (int n = 0; n < kConditionRows; ++n) {
    const std::string row = "dfn." + std::to_string(n);
    const std::string tag = Param(row + ".tag");
    std::string value = Param(row + ".val");
    const std::string op = Param(row + ".co");
    if (tag.empty() || value.empty()) continue;
    // The conversion overwrites `value`; messages should quote what the user typed.
    const std::string shown = value;
    if (!ShownToStoredCompareValue(tag, value)) {
      fail(T(FormatText("Unable to set dicom value \"%s\".", {EscapeHtml(shown)})));
      continue;
    }
    // This check has to come after the conversion: with "," as decimal separator a typed "1,5" is
    // valid and no longer contains a comma once stored as "1.5". The tag and operator are joined
    // only to search both at once.
    if ((tag + op).find_first_of(",/") != std::string::npos ||
        value.find_first_of(",/") != std::string::npos) {
      fail(FormatText(T("The value \"%s\" may not contain \",\" or \"/\"."), {EscapeHtml(shown)}));
      continue;
    }
    rule.AddCompareField(tag, value, op);
  }
  // The same text is stored on success and decoded again by the form when the save is turned down.
  const std::string ruleText = rule.EncodeRule();

  // This empty row is never stored; it only supplies the columns against which LengthMessage
  // checks the posted values.
  std::unique_ptr<TRepDataset> layout = Request().DB->NewDataset("routing");
  message += LengthMessage(*layout, "name", "Name", name);
  message += LengthMessage(*layout, "rule", "Rule", ruleText);
  message += LengthMessage(*layout, "description", "Description", description);
  // Used both for validation errors and for a refused write, so the posted input survives either
  // way.
  auto showAgain = [&](const std::string& text) {
    ShowRoutingForm(text, name, description, receiverId, ruleText, enhanced, retry, fromBegin == "t",
                    storeCommit == "t");
  };
  // Nothing has been written up to this point, so returning here leaves the database as it was.
  if (!message.empty()) {
    showAgain(message);
    return;
  }

  // An existing rule is read first and then changed, so columns not set below keep their values.
  // Its "status" is one of them: saving a running rule does not stop it.
  std::unique_ptr<TRepDataset> row =
      id.empty() ? Request().DB->NewDataset("routing") : ReadRow("routing", id);
  SetText(*row, "name", name);
  SetText(*row, "rule", ruleText);
  SetText(*row, "description", description);
  SetText(*row, "receiver", receiverId);
  if (TRepDataItem* item = row->FindItem("retryminutes")) item->SetAsInteger(retry);
  SetText(*row, "enhanced", enhanced);
  SetText(*row, "frombegin", fromBegin);
  SetText(*row, "storecommit", storeCommit);
  if (id.empty()) {
    // A new rule waits for its start from the list.
    SetText(*row, "status", "f");
    if (!Request().DB->InsertDataset("routing", *row)) {
      showAgain(T("Unable to insert data in database. Maybe routing already exists."));
      return;
    }
  } else if (!Request().DB->UpdateDataset("routing", *row)) {
    // The database refused the row; the form returns with the posted values so that they can be
    // corrected.
    showAgain(T("Unable to update data in database. Maybe routing already exists."));
    return;
  }
  RedirectToList();
}

// Makes the page known by name, with a factory that creates a new object for each call, and gives
// it its place, 60, among the administration pages. It has to run before the administration root
// collects its children, or the page will be absent there.
void RegisterRoutingAdminPage() {
  PageClassRegistry().Register("TRoutingAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRoutingAdminHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TRoutingAdminHtmlObject", 60);
}
