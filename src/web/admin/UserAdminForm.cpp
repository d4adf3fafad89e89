// The party form of the user administration and the checks of its save:
// every posted value is checked here, beside the field that offers it.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/network/DicomClient.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/EventHandler.h"
#include "session/DICOMReceiverInfo.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "store/ArchivePath.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/admin/detail/FormatText.h"
#include "web/admin/detail/UserParties.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/WebSendJobs.h"

using webadmin::detail::FormatText;
using webadmin::detail::Integer;
using webadmin::detail::kAdminLogin;
using webadmin::detail::kHL7Index;
using webadmin::detail::kMaxRows;
using webadmin::detail::kModalityIndex;
using webadmin::detail::kPatientIndex;
using webadmin::detail::kUserTypes;
using webadmin::detail::Text;
using webadmin::detail::TypeText;

namespace {

// Ends each message in SaveUser's error text, so the page source stays readable; the break the
// user sees comes from the "<br />" before it.
constexpr const char* kCrLf = "\r\n";

// The form's index of a stored kind: empty counts as a common user, an
// unknown text as a patient.
int FormTypeIndex(const std::string& text) {
  if (text.empty()) return 0;
  // The result is a position in kUserTypes. ShowUserForm and LayoutScript pick the layout by it
  // and SaveUser picks its rules, in places by plain number, so reordering that table changes
  // which rules apply to a kind.
  for (int i = 0; i < static_cast<int>(kUserTypes.size()); ++i) {
    if (text == TypeText(i)) return i;
  }
  // The patient's own text and an unknown text share this index. SaveUser therefore compares the
  // text as well before it accepts a posted kind.
  return kPatientIndex;
}

// Writes a DICOM tag as eight upper-case hex digits with leading zeros: 0x0010004A becomes
// "0010004A". GetExtendedSettings names the "send empty" boxes with this text and SaveUser looks
// them up with it, so both sides must keep using the same form.
std::string TagHex(std::uint32_t tag) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  // Fills from the right: the low four bits choose the digit, then the shift brings up the next
  // four. For 0x0010004A position 7 gets 'A' and position 6 gets '4'. The counter is signed
  // because the loop ends at -1.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[tag & 0xF];
    tag >>= 4;
  }
  return out;
}

// Exact, case-sensitive match by linear search; it decides which checkboxes of the form start
// ticked.
bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The collapse of switchable field sets: a click on the fold control or on
// the heading above the folded fields (a sub-header, a legend) folds or
// unfolds them; a click on a control or inside an ".input" element is the
// control's own.
const char* const kCollapseScript =
    "<script type=\"text/javascript\">\r\n"
    "$(document).ready(function() {\r\n"
    "  $(\".switchable .toggleelements\").hide();\r\n"
    "  $(\".switchable\").click(function(event) {\r\n"
    "    var target = $(event.target);\r\n"
    "    if (target.closest(\".toggleelements, .input, input, select, textarea, a, button\").length > 0) "
    "return;\r\n"
    "    $(this).children(\".togglesymbol\").toggleClass(\"expanded\");\r\n"
    "    $(this).children(\".toggleelements\").slideToggle();\r\n"
    "  });\r\n"
    "});\r\n"
    "</script>\r\n";

// Shared helpers of the three cr() variants: a label is found by its id
// "label_" + field name, else as the label for the field (the floating
// inputs give their labels no id); a field not on the form counts as
// unset.
const char* const kBoldHelpers =
    "function vrBold(name, on) {\r\n"
    "  var label = document.getElementById(\"label_\" + name) ||\r\n"
    "    document.querySelector(\"label[for='\" + name + \"']\");\r\n"
    "  if (!label) return;\r\n"
    "  if (on) label.setAttribute(\"style\", \"font-weight: bold;\"); else "
    "label.removeAttribute(\"style\");\r\n"
    "}\r\n"
    "function vrValue(name) {\r\n"
    "  var field = document.getElementsByName(name)[0];\r\n"
    "  return field ? field.value : \"\";\r\n"
    "}\r\n"
    "function vrChecked(prefix) {\r\n"
    "  var boxes = document.getElementsByTagName(\"input\");\r\n"
    "  for (var i = 0; i < boxes.length; i++) {\r\n"
    "    if (boxes[i].type == \"checkbox\" && boxes[i].name.indexOf(prefix) == 0 && boxes[i].checked) return "
    "true;\r\n"
    "  }\r\n"
    "  return false;\r\n"
    "}\r\n";

// Builds the script that sets the labels of needed fields in bold as the user changes the form.
// Each variant defines cr(), the name the fields' onchange and onclick attributes call, and begins
// with sf(), which the page must therefore define too. Bold is only a hint in the browser; whether
// a save is accepted is decided by SaveUser, so a changed rule there needs a matching change here.
std::string LayoutScript(int index) {
  std::string body;
  // The modality form offers two authentication types, so one flag is enough: "0" needs the
  // address, the other needs the login name and both password fields.
  if (index == kModalityIndex) {
    body =
        "function cr() {\r\n"
        "  sf();\r\n"
        "  var dicom = vrValue(\"dicomauthtype\") == \"0\";\r\n"
        "  vrBold(\"ipaddress\", dicom);\r\n"
        "  vrBold(\"loginname\", !dicom);\r\n"
        "  vrBold(\"passwd\", !dicom);\r\n"
        "  vrBold(\"vpasswd\", !dicom);\r\n"
        "}\r\n";
  } else if (index == kHL7Index) {
    // getElementById takes the id literally, dot included; a CSS selector would read ".RAD-3" as a
    // class. The null test covers a form without transaction boxes, which is what a
    // non-administrator gets.
    body =
        "function cr() {\r\n"
        "  sf();\r\n"
        "  var box = document.getElementById(\"transactions.RAD-3\");\r\n"
        "  vrBold(\"ipport\", box != null && box.checked);\r\n"
        "}\r\n";
  } else {
    // Serves the person layout. Any ticked transaction, DICOM authentication or a printer or
    // burner kind marks the connection fields. For a non-administrator "usertype" is a hidden
    // input that vrValue still finds, while "useinris" is not on the form and reads as empty, so
    // the name stays plain.
    body =
        "function cr() {\r\n"
        "  sf();\r\n"
        "  var notify = vrChecked(\"transactions.\");\r\n"
        "  var auth = vrValue(\"dicomauthtype\");\r\n"
        "  var type = vrValue(\"usertype\");\r\n"
        "  var node = type == \"DicomPrinter\" || type == \"DicomBurner\";\r\n"
        "  vrBold(\"aetitle\", notify || auth == \"0\" || node);\r\n"
        "  vrBold(\"ipaddress\", notify || auth == \"0\" || node);\r\n"
        "  vrBold(\"ipport\", notify || node);\r\n"
        "  vrBold(\"loginname\", auth == \"2\");\r\n"
        "  vrBold(\"passwd\", auth == \"2\");\r\n"
        "  vrBold(\"vpasswd\", auth == \"2\");\r\n"
        "  vrBold(\"realname\", vrValue(\"useinris\") == \"t\");\r\n"
        "}\r\n";
  }
  // The helpers come before the body that uses them. The ready handler runs cr() once so the
  // labels fit the values the form opens with; later runs come from the fields' own events.
  return std::string("<script type=\"text/javascript\">\r\n") + kBoldHelpers + body +
         "$(document).ready(function() { cr(); });\r\n</script>\r\n";
}

// The value argument is left empty: callers fill Options with "value=caption" texts and then mark
// the choice through SelectedIndex or SelectValue.
std::unique_ptr<TSelectHtmlFormField> Select(const std::string& caption, const std::string& name,
                                             const std::string& description) {
  return std::make_unique<TSelectHtmlFormField>(caption, name, description, "");
}

// The caption may hold markup, as with the "<strong>" captions of the node and HL7 layouts, so
// plain text from outside must not be passed here unescaped.
std::unique_ptr<TSingleHtmlFormField> Input(const std::string& caption, const std::string& name,
                                            const std::string& value) {
  return std::make_unique<TSingleHtmlFormField>(caption, name, "", value);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBaseUserAdminHtmlObject: the party form

std::unique_ptr<TSelectHtmlFormField> TBaseUserAdminHtmlObject::GetSendTransferSyntaxField(
    const std::string& value) {
  // The values offered here are an empty one, two mode names and the UIDs of syntaxes the server
  // can encode. SaveUser repeats these conditions when it checks the posted value, so an entry
  // added here is refused there until its check knows it too.
  auto field =
      Select(T("Prefered Send Transfer Syntax"), "prefsendtransfersyntax",
             T("Usually the server will prefer to send the dicom data with the transfer syntax as they "
               "are stored localy.This option will override the default behavior and the server will "
               "send the dicom data with the choosen transfer sysntax, if it is supported by the "
               "client.") +
                 " " +
                 T("Also there is an option \"Use compatibility mode\", which will avoid that a SOP "
                   "Class in then association request is mentioned twice.") +
                 " " +
                 T("The last option is \"thifty mode\", which will send any lossy compressed data only "
                   "with the orginal transfer syntax."));
  // The part before the equals sign is the posted value, so this entry posts an empty text, which
  // stands for no preference.
  field->Options.push_back("=" + T("The server chooses the prefered transfer syntax"));
  field->Options.push_back("CompatibilityMode=" + T("Use compatibility mode"));
  field->Options.push_back("ThriftyConnect=" + T("Use thifty mode"));
  // The first entry is the fallback. A stored value that matches nothing below, such as the UID of
  // a syntax that cannot be encoded, shows as the server's choice and is saved as empty with the
  // next save.
  field->SelectedIndex = 0;
  if (value == "CompatibilityMode") field->SelectedIndex = 1;
  if (value == "ThriftyConnect") field->SelectedIndex = 2;
  const TTransferSyntaxList& syntaxes = TransferSyntaxes();
  for (std::size_t i = 0; i < syntaxes.GetCount(); ++i) {
    const TTransferSyntaxObject& syntax = syntaxes.GetItem(i);
    // Capabilities is a bit set, and the encoding bit is tested because the server may have to
    // convert data to the chosen syntax. An entry without a UID would post the same empty value as
    // the first option.
    if ((syntax.Capabilities & CapabilityBit(tcCanEncode)) == 0 || syntax.UID.empty()) continue;
    // The index is taken before the entry is added, so the current size is the position it will
    // get. With the three fixed entries, the first accepted syntax gets index 3. The loop counter
    // would not do, because skipped syntaxes leave no entry.
    if (!value.empty() && value == syntax.UID)
      field->SelectedIndex = static_cast<std::int32_t>(field->Options.size());
    field->Options.push_back(syntax.UID + "=" + syntax.Name + " (" + syntax.UID + ")");
  }
  return field;
}

// Builds the extended settings for the modality form (both flags true) and the person form (both
// false). The person form places the transfer syntax select among its DICOM fields itself, so
// adding it here as well would post "prefsendtransfersyntax" twice. The HL7 form builds its own
// set instead.
std::unique_ptr<THtmlFieldSet> TBaseUserAdminHtmlObject::GetExtendedSettings(bool worklistOptions,
                                                                             bool withTransferSyntax,
                                                                             const TUserFormValues& values) {
  auto set = std::make_unique<THtmlFieldSet>();
  set->SetName("extsettings");
  set->SetSwitchable(true);
  set->SetToggleTitle(T("Expand or collapse the extended settings"));
  set->AddField(std::make_unique<TSubHeaderHtmlFormField>(
      T("Extented settings"), "", T("Setting to enhance the interoperability. Click to expand.")));

  auto charset =
      Select(T("Character set handling"), "charsethandling",
             T("Determine a character set for response messages. This will override the character set "
               "request by the client in the DICOM field \"Specific Character Set\"."));
  charset->Options.push_back("=" + T("Do not force, response with requested character set"));
  // Starts on "do not force", which stays selected when the stored value is empty or not among the
  // DICOM terms.
  charset->SelectedIndex = 0;
  for (int i = 0; i < kDicomCharsetCount; ++i) {
    const std::string term(DicomCharsetTerms.at(static_cast<std::size_t>(i)));
    // The leading entry shifts the list by one: the term at position 4 is option 5.
    if (term == values.CharsetHandling) charset->SelectedIndex = i + 1;
    charset->Options.push_back(term + "=" +
                               std::string(DicomCharsetDescriptions.at(static_cast<std::size_t>(i))) + " (" +
                               term + ")");
  }
  set->AddField(std::move(charset));

  if (withTransferSyntax) set->AddField(GetSendTransferSyntaxField(values.PrefSendTransferSyntax));

  // Builds a yes/no select that posts "t" or "f". SaveUser compares with "t", so any other text
  // counts as false.
  auto trueFalse = [this](const std::string& caption, const std::string& name, const std::string& description,
                          bool on) {
    auto field = Select(caption, name, description);
    field->Options = {"t=" + T("True"), "f=" + T("False")};
    field->SelectedIndex = on ? 0 : 1;
    return field;
  };
  set->AddField(
      trueFalse(T("Override RIS patient information"), "overriderispat",
                T("Replace RIS patient information by data from a new study. This will override RIS "
                  "fields like \"Patients Name\" or \"Patients Age\" with values from a new series "
                  "reaching the server via C-Store."),
                values.OverrideRISPatient));
  set->AddField(
      std::make_unique<TSingleHtmlFormField>(T("Issuer of Patient ID"), "issuerofpatid",
                                             T("Replace, before storing a dataset, the value of the \"Field "
                                               "Issuer of Patient ID\" with the given value."),
                                             values.IssuerOfPatID));

  // Worklist options are offered to modalities alone. The other layouts post none of these names,
  // and SaveUser then finds no "t" for them.
  if (worklistOptions) {
    set->AddField(trueFalse(T("Use Calling AET for MWL"), "usecallingaetinmwl",
                            T("Use the calling AE Title as Scheduled Station AE Title."),
                            values.UseCallingAETInMWL));
    set->AddField(
        trueFalse(T("MWL replace date"), "mwlreplacedate",
                  T("Replace or set the date information in the mwl query. This will override the SPS "
                    "start date field with da the date of today. The start time field and the end date "
                    "and time field will be removed."),
                  values.MwlReplaceDate));
    set->AddField(trueFalse(T("MWL add study uid"), "mwladdstudyuid",
                            T("Always add the study uid tag to a MWL request."), values.MwlAddStudyUID));
    auto boxes = std::make_unique<TCheckboxHtmlFormField>(
        T("MWL send empty"), "mwlsendempty",
        T("Select DICOM fields which will always send empty in a MWL request to the modality."));
    TPatientSentEmptyDefDataset catalogue;
    // SaveUser walks a catalogue of the same type to read the boxes back, so each box drawn here
    // has its counterpart there. The name is translated first and escaped afterwards, since the
    // item caption is HTML.
    for (int i = 0; i < catalogue.GetCount(); ++i) {
      const std::uint32_t tag = catalogue.GetElement(i).GetTag();
      const std::string hex = TagHex(tag);
      boxes->AddItem(EscapeHtml(T(DataDictionary().GetName(tag))), hex, Contains(values.MwlSendEmpty, hex));
    }
    set->AddField(std::move(boxes));
  }
  return set;
}

// Draws the form both for a first display and when SaveUser sends the entered values back with
// ErrorText set. The kind picks one of three layouts: modality, HL7 application or person. A
// patient matches none of them and gets no title and no fields beyond the hidden ones. Nothing is
// written to the database here.
void TBaseUserAdminHtmlObject::ShowUserForm(const TUserFormValues& v) {
  std::string focus;
  GetFocusScript(focus);
  // jQuery has to come first, because the collapse script and the layout script call $ as soon as
  // the browser reads them.
  AddHeadHtml("<script type=\"text/javascript\" src=\"" + Request().BaseURL +
              "file?name=web/jquery.js\"></script>\r\n");
  AddHeadHtml(focus);
  AddHeadHtml(kCollapseScript);

  const int index = FormTypeIndex(v.UserType);
  auto roles = Request().DB->SelectTable("roles", kMaxRows);
  const bool admin = IsAdmin();

  TAdminForm form;
  form.SetAction("insert");
  // An empty ID means a new party. The same ID travels in the hidden field, and SaveUser uses the
  // same test to choose between insert and update, so caption and action agree.
  const bool adding = v.ID.empty();
  if (index == kModalityIndex) {
    form.SetTitle(T(adding ? "Add Modality" : "Edit Modality"));
  } else if (index == kHL7Index) {
    form.SetTitle(T(adding ? "Add HL7 Application" : "Edit HL7 Application"));
  } else if (index != kPatientIndex) {
    form.SetTitle(T(adding ? "Add User" : "Edit User"));
  }
  form.SetSubmitCaption(T(adding ? "Insert" : "Update"));
  form.AddHidden("id", v.ID);
  form.AddHidden("token", ConfirmToken());
  // The form offers no input for storage commitment on the same
  // association, and the save reads it from the request: carried along, a
  // save keeps the stored value (or the new modality's preset) instead of
  // turning it off.
  form.AddHidden("sendstoragecommitonsame", v.SendStorageCommitOnSame ? "t" : "f");

  auto statusField = [&]() {
    auto field = Select(T("Status"), "status", "");
    field->Options = {"0=" + T("Disabled"), "1=" + T("Active")};
    // The pending state 2 has no entry here. Index -1 leaves the select without a choice and the
    // browser then shows the first entry, "Disabled", which is what a save would post.
    field->SelectedIndex = v.Status == 0 || v.Status == 1 ? v.Status : -1;
    return field;
  };
  // False comes first in this list, the reverse of the yes/no selects in the extended settings, so
  // the index for true is 1 here and 0 there.
  auto tlsField = [&](const std::string& caption) {
    auto field = Select(caption, "usetls", "");
    field->Options = {"f=" + T("False"), "t=" + T("True")};
    field->SelectedIndex = v.UseTLS ? 1 : 0;
    return field;
  };
  // The role select; without a given role the last role whose name holds
  // `nameRule` (any letter case) is preselected. Without a name rule (a
  // person) the select starts on an empty entry: a select with nothing
  // selected shows its first role, the administrators', and a form saved
  // without a look at it would make one.
  auto roleField = [&](const std::string& nameRule) {
    auto field = Select(T("Role"), "roleid", "");
    if (nameRule.empty()) {
      field->Options.push_back("=" + T("Choose a role"));
      field->SelectedIndex = 0;
    }
    // Holds the position of the first role: 1 after the empty entry of the person form, 0
    // otherwise. The role in row 2 is thus option 3 for a person and option 2 for a modality.
    const auto first = static_cast<std::int32_t>(field->Options.size());
    for (int i = 0; i < roles->GetCount(); ++i) {
      const TBaseDataset& role = roles->GetItem(i);
      const std::string id = Text(role, "id");
      std::string name = Text(role, "name");
      field->Options.push_back(id + "=" + name);
      // A given role ID takes precedence over the name rule, even if no row carries it; on the
      // person form the empty entry then stays selected and the administrator has to choose again.
      if (!v.RoleID.empty()) {
        if (id == v.RoleID) field->SelectedIndex = first + i;
      } else if (!nameRule.empty()) {
        // Lowered only after the option has been added, so the caption keeps its letter case. The
        // rule itself must be passed in lower case, as "modality" and "hl7" are.
        name = platform::LowerAscii(name);
        if (name.find(nameRule) != std::string::npos) field->SelectedIndex = first + i;
      }
    }
    return field;
  };
  // Lists the transactions of the handlers with the given receiver type, so an HL7 application is
  // not offered DICOM notifications and the reverse. The field name "transactions" is the prefix
  // SaveUser, vrChecked and the RAD-3 lookup rely on.
  auto transactionsField = [&](int receiverType) {
    auto boxes = std::make_unique<TCheckboxHtmlFormField>(T("Transactions"), "transactions", "");
    boxes->AddAttribute("onclick=\"cr()\"");
    TEventHandlersManager& handlers = EventHandlersManager();
    for (int h = 0; h < handlers.GetHandlerCount(); ++h) {
      if (handlers.GetHandlerReceiverType(h) != receiverType) continue;
      const std::vector<std::string> ids = handlers.GetHandlerTransactionIDs(h);
      const std::vector<std::string> names = handlers.GetHandlerTransactionNames(h);
      // IDs and names are separate lists matched by position; stopping at the shorter one avoids
      // reading past its end.
      for (std::size_t t = 0; t < ids.size() && t < names.size(); ++t) {
        // The text is translated with the "(%s)" still in it and the ID is filled in afterwards,
        // so one translation key per name is enough. Escaping comes last and covers name and ID
        // together.
        boxes->AddItem(EscapeHtml(FormatText(T(names[t] + " (%s)"), {ids[t]})), ids[t],
                       Contains(v.Transactions, ids[t]));
      }
    }
    return boxes;
  };

  // Stays null for a patient, which is tested before it is added. Building it apart lets the set
  // follow the main fields in each layout.
  std::unique_ptr<THtmlFieldSet> extended;
  if (index == kModalityIndex) {
    form.AddHidden("usertype", v.UserType);
    // SaveUser refuses a modality that is also used in RIS, and this form has no select for it, so
    // the value is fixed here.
    form.AddHidden("useinris", "f");
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("DICOM Settings"), "", ""));
    form.AddField(Input("<strong>" + T("AE Title") + "</strong>", "aetitle", v.AETitle));
    form.AddField(Input(T("IP Address"), "ipaddress", v.IPAddress));
    form.AddField(Input(T("IP Port"), "ipport", v.IPPort));
    form.AddField(tlsField(T("Use TLS (for sending)")));
    auto auth = Select(T("DICOM Authentication type"), "dicomauthtype", "");
    auth->AddAttribute("onchange=\"cr()\"");
    auth->Options = {"0=" + T("Dicom"), "2=" + T("Name and Password")};
    // Maps the stored type to its position in this shorter list: 0 to the first entry, 2 to the
    // second. Type 5, none, is not offered to a modality and selects nothing.
    auth->SelectedIndex = v.DicomAuthType == 0 ? 0 : v.DicomAuthType == 2 ? 1 : -1;
    form.AddField(std::move(auth));
    auto modality = Select(T("Modality"), "modality", "");
    const TModalityList& modalities = Modalities();
    for (std::size_t i = 0; i < modalities.GetCount(); ++i) {
      const std::string code(modalities.GetName(i));
      // The loop counter serves as option index because this list has no leading entry and skips
      // no modality.
      if (code == v.Modality) modality->SelectedIndex = static_cast<std::int32_t>(i);
      modality->Options.push_back(code + "=" + T(std::string(modalities.GetValueFromIndex(i))) + " (" + code +
                                  ")");
    }
    form.AddField(std::move(modality));
    // The station name shares the "realname" column with a person's name but is posted as one
    // plain value, not in parts; SaveUser falls back to it when the name parts are empty.
    form.AddField(Input(T("Station name"), "realname", v.RealName));
    form.AddField(statusField());
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Role"), "", ""));
    form.AddField(roleField("modality"));
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(
        T("Authentication settings"), "",
        T("Authentication settings are necessary if \"Authentication type\" is set to "
          "<b>User/Password</b>")));
    form.AddField(Input(T("Login name"), "loginname", v.LoginName));
    form.AddField(std::make_unique<TPasswordHtmlFormField>(T("Password"), "passwd", "", v.Password));
    form.AddField(std::make_unique<TPasswordHtmlFormField>(T("Verify password"), "vpasswd", "",
                                                           v.PasswordConfirmation));
    extended = GetExtendedSettings(true, true, v);
  } else if (index == kHL7Index) {
    form.AddHidden("usertype", v.UserType);
    form.AddHidden("useinris", "f");
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("HL7 settings"), "", ""));
    auto changing = [&](const std::string& caption, const std::string& name, const std::string& value) {
      auto field = Input(caption, name, value);
      field->AddAttribute("onChange=\"cr()\"");
      return field;
    };
    form.AddField(changing("<strong>" + T("Sending application") + "</strong>", "hl7sendapplication",
                           v.HL7SendApplication));
    form.AddField(changing(T("Sending facility"), "hl7sendfacility", v.HL7SendFacility));
    form.AddField(changing("<strong>" + T("IP Address") + "</strong>", "ipaddress", v.IPAddress));
    form.AddField(changing(T("IP Port"), "ipport", v.IPPort));
    form.AddField(tlsField(T("Use TLS")));
    form.AddField(statusField());
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Role"), "", ""));
    form.AddField(roleField("hl7"));
    // Non-administrators do not see the boxes, and SaveUser keeps their stored notifications
    // instead. It also sets HasTransactions, so the section is still there when a refused form
    // comes back to an administrator.
    if (admin && v.HasTransactions) {
      form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Notification Settings"), "",
                                                              T("Notify the user via an IHE transaction.")));
      form.AddField(transactionsField(ertHL7));
    }
    extended = std::make_unique<THtmlFieldSet>();
    extended->SetName("extsettings");
    extended->AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Extented settings"), "", ""));
    // Uses the same field name as the DICOM character set select but with other values: here it
    // tells how incoming messages are decoded. SaveUser accepts the values of both lists under
    // this name.
    auto charset = Select(T("Character set handling"), "charsethandling",
                          T("Determine how to decode a incoming HL7 message. "));
    charset->Options = {"UTF-8=" + T("UTF-8"), "ISO-8859-1=" + T("Latin-1 - ISO 8859-1"),
                        "ISO-8859-15=" + T("Latin-9 - ISO 8859-15")};
    // An empty or other stored value falls to UTF-8, the first entry.
    charset->SelectedIndex = v.CharsetHandling == "ISO-8859-1"    ? 1
                             : v.CharsetHandling == "ISO-8859-15" ? 2
                                                                  : 0;
    extended->AddField(std::move(charset));
  } else if (index != kPatientIndex) {
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Common User Setting"), "", ""));
    form.AddField(Input(T("Login name"), "loginname", v.LoginName));
    form.AddField(std::make_unique<TPasswordHtmlFormField>(T("Password"), "passwd", "", v.Password));
    form.AddField(std::make_unique<TPasswordHtmlFormField>(T("Verify Password"), "vpasswd", "",
                                                           v.PasswordConfirmation));
    // This field posts the name in parts, which SaveUser reads as "realname.fn:1", "realname.gn:1"
    // and so on and joins again.
    auto name = std::make_unique<TDCMPersonNameHtmlFormField>(T("Real name"), "realname", "", v.RealName, 1);
    name->SetPartCaptions(T("Family name"), T("Given name"), T("Middle name"), T("Prefix"), T("Suffix"));
    form.AddField(std::move(name));
    form.AddField(Input(T("Address"), "address", v.Address));
    form.AddField(Input(T("Telephone number"), "telephonenumbers", v.TelephoneNumbers));
    form.AddField(Input(T("Email"), "email", v.Email));
    if (admin) {
      auto type = Select(T("User Type"), "usertype", "");
      type->AddAttribute("onchange=\"cr()\"");
      type->Options = {"CommonUser=" + T("Common User"), "Physician=" + T("Physician"),
                       "DicomPrinter=" + T("Dicom Printer"), "DicomBurner=" + T("Dicom Burner")};
      type->SelectValue(v.UserType);
      form.AddField(std::move(type));
      auto ris = Select(T("Use in RIS"), "useinris", "");
      ris->AddAttribute("onchange=\"cr()\"");
      ris->Options = {"t=" + T("True"), "f=" + T("False")};
      ris->SelectedIndex = v.UseInRIS ? 0 : 1;
      form.AddField(std::move(ris));
    } else {
      // Keeps the kind readable for cr() in the browser. It gives no way to change it: SaveUser
      // replaces the posted kind of a non-administrator by the stored one.
      form.AddHidden("usertype", v.UserType);
    }
    form.AddField(statusField());
    if (admin) {
      form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Role"), "", ""));
      form.AddField(roleField(""));
    }
    form.AddField(
        std::make_unique<TSubHeaderHtmlFormField>(T("DICOM setting"), "",
                                                  T("If user should have access via DICOM protocol. AE Title "
                                                    "is always required - IP address and port are "
                                                    "required in order to receive data via CMOVE.")));
    form.AddField(Input(T("AE Title"), "aetitle", v.AETitle));
    form.AddField(Input(T("IP Address"), "ipaddress", v.IPAddress));
    form.AddField(Input(T("IP Port"), "ipport", v.IPPort));
    form.AddField(tlsField(T("Use TLS")));
    auto auth = Select(T("Authentication type"), "dicomauthtype", "");
    auth->AddAttribute("onchange=\"cr()\"");
    auth->Options = {"5=" + T("None"), "0=" + T("Dicom"), "2=" + T("Name and Password")};
    // The list order differs from the numbers: 5 (none) is entry 0, 0 (DICOM) is entry 1 and 2
    // (name and password) is entry 2. Other numbers select nothing.
    auth->SelectedIndex = v.DicomAuthType == 5 ? 0 : v.DicomAuthType == 0 ? 1 : v.DicomAuthType == 2 ? 2 : -1;
    form.AddField(std::move(auth));
    form.AddField(GetSendTransferSyntaxField(v.PrefSendTransferSyntax));
    if (admin && v.HasTransactions) {
      form.AddField(std::make_unique<TSubHeaderHtmlFormField>(
          T("Notification Settings"), "",
          T("Notify the user via an IHE transaction. DICOM settings are required.")));
      form.AddField(transactionsField(ertDicom));
    }
    extended = GetExtendedSettings(false, false, v);
  }
  if (extended) form.AddFieldSet(std::move(extended));
  AddHeadHtml(LayoutScript(index));

  std::string html;
  // ErrorText goes into the page as HTML because SaveUser joins messages with breaks. Whoever
  // fills it must escape posted values first; the "message" parameter comes straight from the
  // request and is escaped here.
  if (!v.ErrorText.empty()) html += "<div class=\"alert alert-danger\">" + v.ErrorText + "</div>";
  if (Request().Params && Request().Params->IndexOfName("message") >= 0)
    html += "<div class=\"alert alert-info\">" + EscapeHtml(Param("message")) + "</div>";
  form.GetHtml(html);
  AnswerContent(html);
}

// Runs the checks to the end and collects their messages, so the user sees the problems together.
// Up to the test of the collected text the database is only read; after it one call inserts or
// updates the party. The order matters: the stored row is needed to settle the kind, and the kind
// decides which later rules apply.
void TBaseUserAdminHtmlObject::SaveUser() {
  std::string errors;
  // The message is treated as HTML and ends up in the page unchanged, so posted text must go
  // through EscapeHtml before it is put into one.
  auto fail = [&](const std::string& message, bool lineBreak = true) {
    errors += T(message) + "<br />";
    if (lineBreak) errors += kCrLf;
  };
  const bool admin = IsAdmin();

  // 1
  const std::string id = Param("id");
  std::string postedRoleID = Param("roleid");
  std::string userType = Param("usertype");
  int authType = datNone;
  if (const std::string text = Param("dicomauthtype"); !text.empty()) {
    authType = Integer(text, -1);
    // Integer answers -1 for unreadable text, but "-1" is itself readable; comparing the text
    // tells them apart. "abc" fails here and falls back to none, which avoids a second message
    // from the list check further down, while "-1" passes here and is left to that check.
    if (authType == -1 && text != "-1") {
      fail("Unable to convert authentication type field!");
      authType = datNone;
    }
  }
  // 2: a party without the administrator's right saves only its own row.
  if (!admin && (!Session || id != Session->UserID)) fail("Wrong user id!");

  // Look-ups bind posted values, which may be longer than any column:
  // such a value cannot match a row and is never looked up.
  std::unique_ptr<TRepDataset> layout = Request().DB->NewDataset("users");
  // Tells whether a value can fit the column, counted in bytes: with a size of 16, a value of 17
  // bytes does not. A column that is not found or has no positive size sets no limit.
  auto fits = [&](std::string_view column, const std::string& value) {
    const TRepDataItem* item = layout ? layout->FindItem(column) : nullptr;
    return !item || item->Size() <= 0 || static_cast<std::int64_t>(value.size()) <= item->Size();
  };
  // The stored row of an existing party; a forged ID finds none.
  std::unique_ptr<TRepDataset> stored =
      id.empty() || !fits("id", id) ? nullptr : Request().DB->GetDatasetByID("users", id);
  // A lookup may answer a dataset without an ID instead of null. Dropping it here lets the rest of
  // the method read a non-null "stored" as proof that the row exists.
  if (stored && Text(*stored, "id").empty()) stored.reset();
  // Only administrators change the kind of a party: the form offers the
  // field to them alone.
  if (!admin && stored) userType = Text(*stored, "usertype");
  const int typeIndex = FormTypeIndex(userType);

  // 3
  const int status = Integer(Param("status"), 0);
  const std::string loginName = Param("loginname");
  if (authType == datUserPass && loginName.size() < 4) fail("Login name is too short!");
  // 4
  const bool mainAdmin = stored && Text(*stored, "loginname") == kAdminLogin;
  if (mainAdmin) {
    if (loginName != kAdminLogin) fail("Unable to change name of admin!");
    if (status != 1) fail("User admin must be always active!");
  }
  // 5
  if (id.empty()) {
    // The posted name is lowered before comparing, so other letter cases of the reserved name are
    // refused for a new party too.
    if (platform::LowerAscii(loginName) == kAdminLogin)
      fail(FormatText(T("The login name %s is reserved!"), {EscapeHtml(loginName)}));
  }
  // 6
  if (!loginName.empty() && fits("loginname", loginName)) {
    auto same = Request().DB->SelectFirstByField("users", "loginname", loginName);
    // A party may keep its own login name, as its row carries the same ID. For a new party the ID
    // is empty, so any row found is a clash.
    if (same && !Text(*same, "id").empty() && Text(*same, "id") != id) fail("Login name already exists!");
  }
  // 7
  const std::string password = Param("passwd");
  const std::string confirmation = Param("vpasswd");
  // A password is demanded only from a new party that logs in with name and password. An edit with
  // both fields empty skips the check and hands an empty password on; filling just one of them is
  // enough to fail the comparison.
  if ((id.empty() && authType == datUserPass) || !password.empty() || !confirmation.empty()) {
    if (password != confirmation) {
      fail("Passwords are not equal!");
    } else if (password.size() < 6) {
      fail("Password is too short! Must be at least six characters long.");
    }
  }
  // 8
  std::string realName =
      BuildPersonName(Param("realname.fn:1"), Param("realname.gn:1"), Param("realname.mn:1"),
                      Param("realname.pr:1"), Param("realname.su:1"));
  // The name parts exist only on the person form. The modality's station name arrives as plain
  // "realname" and is taken from there.
  if (realName.empty()) realName = Param("realname");
  // Holds the checked values for two uses: drawing the form again after a failure and filling the
  // record that is saved. The password is left out on purpose, so it stays in its own variable.
  TUserFormValues v;
  v.ID = id;
  v.LoginName = loginName;
  v.RealName = realName;
  v.Address = Param("address");
  v.TelephoneNumbers = Param("telephonenumbers");
  v.Email = Param("email");
  v.AETitle = Param("aetitle");
  v.IPAddress = Param("ipaddress");
  v.IPPort = Param("ipport");
  v.UseTLS = Param("usetls") == "t";
  v.Modality = Param("modality");
  v.HL7SendApplication = Param("hl7sendapplication");
  v.HL7SendFacility = Param("hl7sendfacility");
  v.IssuerOfPatID = Param("issuerofpatid");
  v.UserType = userType;
  v.DicomAuthType = authType;
  v.Status = status;
  // The select is offered to administrators alone. For others the stored flag is carried over,
  // since reading the missing field would switch it off.
  v.UseInRIS = admin ? Param("useinris") == "t" : stored && Text(*stored, "useinris") == "t";
  // 9 - 13
  if (v.UseInRIS && typeIndex == kModalityIndex) fail("\"Use in RIS\" and Modality are both set!");
  if (v.UseInRIS && realName.empty()) fail("Usage in RIS requires a real name!");
  if (typeIndex == kHL7Index && v.HL7SendApplication.empty()) fail("Sending application is missing!");
  if (typeIndex == kModalityIndex && v.AETitle.empty()) fail("AE Title is missing!");
  if (v.IPAddress.empty() && (authType == datDicom || typeIndex == kHL7Index))
    fail("An IP Address is required!");
  // 14: any other party holding the AE title refuses it.
  if (!v.AETitle.empty() && fits("aetitle", v.AETitle)) {
    auto holders = Request().DB->SelectByField("users", "aetitle", v.AETitle, kMaxRows);
    bool taken = false;
    // Goes through all the rows found, because the party's own row may be among them. Saving party
    // 5 with holders 5 and 9 sets the flag at 9; with 5 as the sole holder it stays false.
    for (int i = 0; i < holders->GetCount(); ++i) taken = taken || Text(holders->GetItem(i), "id") != id;
    if (taken) fail(FormatText(T("A user with AE Title \"%s\" already exists!"), {EscapeHtml(v.AETitle)}));
  }
  // An ID without a row is never updated.
  if (!id.empty() && !stored && admin) fail("Unable to find user dataset.");
  // 15: the main administrator keeps its stored role; other parties of a
  // non-administrator keep theirs, which the form does not offer.
  if (admin && !mainAdmin && loginName != kAdminLogin) {
    v.RoleID = postedRoleID;
    // A person's form offers no preset role (nodes and HL7 partners get
    // theirs by name): the role is a choice the administrator makes.
    if (postedRoleID.empty() && typeIndex < kModalityIndex) fail("Role is missing! Choose the user's role.");
  } else if (stored) {
    v.RoleID = Text(*stored, "roleid");
  } else {
    // Reached when there is no stored row to take a role from, for instance by a non-administrator
    // whose row is gone. The role then comes from the session's own user, so the posted one is
    // never used on this path.
    std::unique_ptr<TRepDataset> own =
        Session ? Request().DB->GetDatasetByID("users", Session->UserID) : nullptr;
    if (!own || Text(*own, "id").empty()) {
      fail("Unable to find user dataset.");
    } else {
      v.RoleID = Text(*own, "roleid");
    }
  }
  // Values chosen from a list are taken only as the form offers them (or
  // as the server itself stores them): a forged post neither files a party
  // under a role that does not exist nor stores a kind, a status or a
  // character set that no reader knows.
  const auto notOffered = [&](const char* caption) {
    fail(FormatText(T("The value of the field \"%s\" is not one the form offers."), {T(caption)}));
  };
  // FormTypeIndex sends unknown texts to the patient index, so that index with a different text
  // means an unknown kind. An empty kind passes because it counts as a common user.
  if (admin && !userType.empty() && FormTypeIndex(userType) == kPatientIndex &&
      userType != TypeText(kPatientIndex))
    notOffered("User Type");
  if (authType != datDicom && authType != datUserPass && authType != datNone)
    notOffered("Authentication type");
  // 2 is the pending state the network services give a new party.
  if (status < 0 || status > 2) notOffered("Status");
  // Same condition as the one under which the posted role is used above; in the other cases the
  // role comes from the database and needs no check.
  if (admin && !mainAdmin && loginName != kAdminLogin && !postedRoleID.empty()) {
    // The lambda runs only if the value fits the column, which keeps an overlong ID out of the
    // query. Comparing the ID of the result also rejects a dataset that came back without a row.
    const bool known = fits("roleid", postedRoleID) && [&] {
      std::unique_ptr<TRepDataset> role = Request().DB->GetDatasetByID("roles", postedRoleID);
      return role && Text(*role, "id") == postedRoleID;
    }();
    if (!known) notOffered("Role");
  }
  // "NONE" is accepted without being looked up in the modality list.
  if (!v.Modality.empty() && v.Modality != "NONE" && Modalities().IndexOfName(v.Modality) < 0)
    notOffered("Modality");
  {
    const std::string charset = Param("charsethandling");
    bool offered = charset.empty();
    for (int i = 0; i < kDicomCharsetCount && !offered; ++i)
      offered = charset == DicomCharsetTerms.at(static_cast<std::size_t>(i));
    // The HL7 partner's form offers how to read its messages instead.
    offered = offered || charset == "UTF-8" || charset == "ISO-8859-1" || charset == "ISO-8859-15";
    if (!offered) notOffered("Character set handling");
  }
  {
    const std::string syntax = Param("prefsendtransfersyntax");
    // The empty value and the two modes are the fixed entries of GetSendTransferSyntaxField; the
    // loop below applies the same encoding and UID conditions as that method.
    bool offered = syntax.empty() || syntax == "CompatibilityMode" || syntax == "ThriftyConnect";
    const TTransferSyntaxList& syntaxes = TransferSyntaxes();
    for (std::size_t i = 0; i < syntaxes.GetCount() && !offered; ++i) {
      const TTransferSyntaxObject& item = syntaxes.GetItem(i);
      offered =
          (item.Capabilities & CapabilityBit(tcCanEncode)) != 0 && !item.UID.empty() && item.UID == syntax;
    }
    if (!offered) notOffered("Prefered Send Transfer Syntax");
  }
  // 16
  v.HasTransactions = true;
  // An administrator's choice is read from the boxes of all handlers, whatever their receiver
  // type. The form hides the boxes from anyone else, so the stored list is loaded instead; without
  // it the update would be given an empty list.
  if (admin) {
    TEventHandlersManager& handlers = EventHandlersManager();
    for (int h = 0; h < handlers.GetHandlerCount(); ++h) {
      for (const std::string& transaction : handlers.GetHandlerTransactionIDs(h)) {
        if (Param("transactions." + transaction) == "t") v.Transactions.push_back(transaction);
      }
    }
  } else if (stored) {
    auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {id}, kMaxRows);
    for (int i = 0; i < notify->GetCount(); ++i) v.Transactions.push_back(Text(notify->GetItem(i), "iheid"));
  }
  // Notifications are sent over the network, so these kinds need an address and port as soon as
  // one transaction is chosen. The plain numbers are positions in kUserTypes.
  if ((typeIndex == 0 || typeIndex == 3 || typeIndex == kHL7Index) && !v.Transactions.empty()) {
    if (v.IPAddress.empty()) fail("An IP Address is required!");
    if (v.IPPort.empty()) fail("IP Port is missing!");
  }
  // 17
  if (typeIndex == 1 || typeIndex == 2) {
    // These two kinds need the full connection data even without transactions, whatever the
    // authentication type.
    if (v.IPAddress.empty()) fail("An IP Address is required!");
    if (v.IPPort.empty()) fail("IP Port is missing!");
    if (v.AETitle.empty()) fail("AE Title is missing!");
  }
  // 18, 19
  TPatientSentEmptyDefDataset catalogue;
  for (int i = 0; i < catalogue.GetCount(); ++i) {
    const std::string hex = TagHex(catalogue.GetElement(i).GetTag());
    // A ticked box for tag 0010004A arrives as "mwlsendempty.0010004A" with the value "t"; only
    // its hex text is kept.
    if (Param("mwlsendempty." + hex) == "t") v.MwlSendEmpty.push_back(hex);
  }
  v.OverrideRISPatient = Param("overriderispat") == "t";
  v.MwlReplaceDate = Param("mwlreplacedate") == "t";
  v.MwlAddStudyUID = Param("mwladdstudyuid") == "t";
  v.SendStorageCommitOnSame = Param("sendstoragecommitonsame") == "t";
  v.UseCallingAETInMWL = Param("usecallingaetinmwl") == "t";
  v.CharsetHandling = Param("charsethandling");
  v.PrefSendTransferSyntax = Param("prefsendtransfersyntax");
  // 20, 21
  const std::pair<const char*, const std::string*> lengths[] = {{"loginname", &v.LoginName},
                                                                {"realname", &v.RealName},
                                                                {"address", &v.Address},
                                                                {"telephonenumbers", &v.TelephoneNumbers},
                                                                {"email", &v.Email},
                                                                {"aetitle", &v.AETitle},
                                                                {"ipaddress", &v.IPAddress},
                                                                {"ipport", &v.IPPort},
                                                                {"modality", &v.Modality},
                                                                {"hl7sendapplication", &v.HL7SendApplication},
                                                                {"hl7sendfacility", &v.HL7SendFacility},
                                                                {"usertype", &v.UserType},
                                                                {"roleid", &v.RoleID}};
  // Matched to the list above by position: the caption at index i names the column at index i. A
  // field added to one list must be added at the same place in the other.
  const char* const captions[] = {
      "Login name",       "Real name",  "Address", "Telephone number", "Email",
      "AE Title",         "IP Address", "IP Port", "Modality",         "Sending application",
      "Sending facility", "User type",  "Role ID"};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const TRepDataItem* item = layout ? layout->FindItem(lengths[i].first) : nullptr;
    if (!item || item->Size() <= 0) continue;
    // Sizes are compared in bytes, so an accented letter in UTF-8 counts more than once. This also
    // reports the overlong login names and AE titles that the lookups above skipped.
    if (static_cast<std::int64_t>(lengths[i].second->size()) > item->Size()) {
      // The caption is part of the translation key, so each field has its own text to translate;
      // the value and limit are filled in afterwards.
      errors += FormatText(T(std::string("The input for the field \"") + captions[i] +
                             "\" (%s) is too long. Maximum length of this field is %d"),
                           {EscapeHtml(*lengths[i].second), std::to_string(item->Size())});
    }
  }
  // 22: the form comes back without the passwords, so no secret is echoed
  // into the page.
  if (!errors.empty()) {
    v.ErrorText = errors;
    ShowUserForm(v);
    return;
  }

  TUserDetails user;
  user.LoginName = v.LoginName;
  // Comes from the request variable, because v does not carry it.
  user.Password = password;
  user.RealName = v.RealName;
  user.Address = v.Address;
  user.TelephoneNumbers = v.TelephoneNumbers;
  user.Email = v.Email;
  user.AETitle = v.AETitle;
  user.IPAddress = v.IPAddress;
  user.IPPort = v.IPPort;
  user.UseTLS = v.UseTLS;
  user.Modality = v.Modality;
  user.RoleID = v.RoleID;
  user.UserType = v.UserType;
  user.HL7SendApplication = v.HL7SendApplication;
  user.HL7SendFacility = v.HL7SendFacility;
  user.DicomAuthType = v.DicomAuthType;
  user.UseInRIS = v.UseInRIS;
  // Some record fields go by another name than the form values: this one, and ForceCharacterSet,
  // which takes CharsetHandling.
  user.PacsStoreOverride = v.OverrideRISPatient;
  user.MwlReplaceDate = v.MwlReplaceDate;
  user.MwlAddStudyUID = v.MwlAddStudyUID;
  user.SendStorageCommitOnSame = v.SendStorageCommitOnSame;
  user.UseCallingAETInMWL = v.UseCallingAETInMWL;
  user.ForceCharacterSet = v.CharsetHandling;
  user.PrefSendTransferSyntax = v.PrefSendTransferSyntax;
  user.IssuerOfPatID = v.IssuerOfPatID;
  user.Status = v.Status;

  // 23
  if (id.empty()) {
    // On failure the entered values are shown again. The ID is still empty, so the next attempt is
    // an insert once more.
    if (!Request().DB->AddUser(user, v.Transactions, v.MwlSendEmpty)) {
      v.ErrorText = T("Unable to insert data in database. Maybe user already exists.");
      ShowUserForm(v);
      return;
    }
    // Success answers with a redirect to the list instead of a page, so reloading the browser does
    // not post the form again.
    Answer().Kind = 2;
    Answer().RedirectURL = ListURL();
    return;
  }
  // 24
  std::vector<std::string> notifications = v.Transactions;
  // The call gets a copy of the transactions, so the list in v is unaffected whatever becomes of
  // the copy, and the form shown after a failure still has the user's ticks.
  if (!Request().DB->UpdateUser(id, user, notifications, v.MwlSendEmpty)) {
    v.ErrorText = T("Unable to update data in database. Maybe user already exists.");
    ShowUserForm(v);
    return;
  }
  // Must follow the successful update, since reloading earlier would bring back the old values.
  GlobalSessionCache().ReloadUserSession(id);
  Answer().Kind = 2;
  // The text is escaped for HTML first and then encoded for the URL; decoding the parameter gives
  // back the escaped text.
  Answer().RedirectURL = ListURL() + "?message=" + EncodeURLElement(EscapeHtml(T("Settings saved.")));
}
