#include "web/admin/UserAdminHtmlObject.h"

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
#include "web/admin/detail/FormatText.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/WebSendJobs.h"

using webadmin::detail::FormatText;

namespace {

constexpr std::string_view kLogTag = "[UserAdminHtmlObject] ";
constexpr const char* kCrLf = "\r\n";
constexpr int kMaxRows = 10000;
constexpr const char* kAdminLogin = "admin";

// The party kinds in TUserType order: they index lists, forms and details.
constexpr std::array<TUserType, 7> kUserTypes = {
    utCommonUser, utDicomPrinter, utDicomBurner, utPhysician, utDICOMModality, utHL7Application, utPatient};
constexpr int kModalityIndex = 4;
constexpr int kHL7Index = 5;
constexpr int kPatientIndex = 6;

std::string TypeText(int index) {
  return std::string(UserTypeName(kUserTypes.at(static_cast<std::size_t>(index))));
}

// The form's index of a stored kind: empty counts as a common user, an
// unknown text as a patient.
int FormTypeIndex(const std::string& text) {
  if (text.empty()) return 0;
  for (int i = 0; i < static_cast<int>(kUserTypes.size()); ++i) {
    if (text == TypeText(i)) return i;
  }
  return kPatientIndex;
}

// The details page compares the web, node and HL7 kinds only; anything
// else (also an empty text) shows as a patient.
int DetailsTypeIndex(const std::string& text) {
  for (int i = 0; i < kPatientIndex; ++i) {
    if (text == TypeText(i)) return i;
  }
  return kPatientIndex;
}

std::string Text(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item ? item->GetAsString() : std::string();
}

int Integer(const std::string& text, int fallback) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    return used == text.size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string TagHex(std::uint32_t tag) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[tag & 0xF];
    tag >>= 4;
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Box frame of the details page.
std::string BoxHtml(const std::string& title, const std::string& links, const std::string& content) {
  return std::string("<div class=\"containeritem\">\r\n<div class=\"header\">\r\n<h3>") + title +
         "</h3>\r\n" + links + "</div>\r\n<div class=\"containeritemcontent\">\r\n" + content +
         "</div>\r\n</div>\r\n";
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

std::string LayoutScript(int index) {
  std::string body;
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
    body =
        "function cr() {\r\n"
        "  sf();\r\n"
        "  var box = document.getElementById(\"transactions.RAD-3\");\r\n"
        "  vrBold(\"ipport\", box != null && box.checked);\r\n"
        "}\r\n";
  } else {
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
  return std::string("<script type=\"text/javascript\">\r\n") + kBoldHelpers + body +
         "$(document).ready(function() { cr(); });\r\n</script>\r\n";
}

// The 35 patient attributes a worklist answer may carry empty.
const std::vector<std::string>& PatientSentEmptyPaths() {
  static const std::vector<std::string> kPaths = {
      "(0010,1001)", "(0010,1005)", "(0010,1060)", "(0010,1090)", "(0010,1010)", "(0010,2180)",
      "(0040,3001)", "(0010,0030)", "(0010,0032)", "(0010,0040)", "(0010,1020)", "(0010,1030)",
      "(0010,1040)", "(0010,1080)", "(0010,1081)", "(0010,2150)", "(0010,2152)", "(0010,2154)",
      "(0010,2160)", "(0010,21F0)", "(0010,4000)", "(0010,2297)", "(0010,2298)", "(0010,2299)",
      "(0010,2201)", "(0010,2292)", "(0010,2000)", "(0010,2110)", "(0010,21A0)", "(0010,21B0)",
      "(0010,21C0)", "(0010,21D0)", "(0010,2203)", "(0038,0050)", "(0038,0500)"};
  return kPaths;
}

std::unique_ptr<TSelectHtmlFormField> Select(const std::string& caption, const std::string& name,
                                             const std::string& description) {
  return std::make_unique<TSelectHtmlFormField>(caption, name, description, "");
}

std::unique_ptr<TSingleHtmlFormField> Input(const std::string& caption, const std::string& name,
                                            const std::string& value) {
  return std::make_unique<TSingleHtmlFormField>(caption, name, "", value);
}

}  // namespace

// ---------------------------------------------------------------------------
// TPatientSentEmptyDefDataset

TPatientSentEmptyDefDataset::TPatientSentEmptyDefDataset() {
  // Kept in the listed order: the form shows the boxes in element order.
  SetSorted(false);
  BuildDatasetFromTagPaths(PatientSentEmptyPaths(), *this);
}

// ---------------------------------------------------------------------------
// TBaseUserAdminHtmlObject

TBaseUserAdminHtmlObject::TBaseUserAdminHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {}

std::string TBaseUserAdminHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

bool TBaseUserAdminHtmlObject::IsAdmin() const { return Session && Session->HasRight("admin_isadmin"); }

std::string TBaseUserAdminHtmlObject::PersonNamePattern() const {
  return Session ? Session->Settings.GetValue("global.personname") : std::string();
}

std::string TBaseUserAdminHtmlObject::ListURL() const {
  return Request().BaseURL + (Parent ? Parent->Name + "/" : std::string()) + Name + "/";
}

std::unique_ptr<TRepDataset> TBaseUserAdminHtmlObject::ReadParty(const std::string& id) const {
  std::unique_ptr<TRepDataset> row = id.empty() ? nullptr : Request().DB->GetDatasetByID("users", id);
  if (!row || Text(*row, "id").empty()) throw EHtmlObjectException("Unable to find the party.");
  return row;
}

void TBaseUserAdminHtmlObject::ReadPartyValues(const TBaseDataset& row, TUserFormValues& values) const {
  values.ID = Text(row, "id");
  values.LoginName = Text(row, "loginname");
  values.RealName = Text(row, "realname");
  values.Address = Text(row, "address");
  values.TelephoneNumbers = Text(row, "telephonenumbers");
  values.Email = Text(row, "email");
  values.AETitle = Text(row, "aetitle");
  values.IPAddress = Text(row, "ipaddress");
  values.IPPort = Text(row, "ipport");
  values.UseTLS = Text(row, "usetls") == "t";
  values.DicomAuthType = Integer(Text(row, "dicomauthtype"), datNone);
  values.Modality = Text(row, "modality");
  values.UserType = Text(row, "usertype");
  values.HL7SendApplication = Text(row, "hl7sendapplication");
  values.HL7SendFacility = Text(row, "hl7sendfacility");
  values.UseInRIS = Text(row, "useinris") == "t";
  values.RoleID = Text(row, "roleid");
  values.Status = Integer(Text(row, "status"), 0);

  values.HasTransactions = true;
  values.Transactions.clear();
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {values.ID}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i)
    values.Transactions.push_back(Text(notify->GetItem(i), "iheid"));

  values.MwlSendEmpty.clear();
  auto settings =
      Request().DB->SelectWhere("usersettings", {"userid", "module"}, {values.ID, "extuser"}, kMaxRows);
  for (int i = 0; i < settings->GetCount(); ++i) {
    const TBaseDataset& setting = settings->GetItem(i);
    const std::string name = Text(setting, "name");
    const std::string value = Text(setting, "setting");
    const bool on = value == "t";
    if (name == "forcecharacterset") {
      values.CharsetHandling = value;
    } else if (name == "prefsendtransfersyntax") {
      values.PrefSendTransferSyntax = value;
    } else if (name == "pacsstoreoverride") {
      values.OverrideRISPatient = on;
    } else if (name == "mwlreplacedate") {
      values.MwlReplaceDate = on;
    } else if (name == "mwladdstudyuid") {
      values.MwlAddStudyUID = on;
    } else if (name == "usecallingaetinmwl") {
      values.UseCallingAETInMWL = on;
    } else if (name == "issuerofpatid") {
      values.IssuerOfPatID = value;
    } else if (name == "sendstoragecommitonsame") {
      values.SendStorageCommitOnSame = on;
    } else if (name.rfind("mwlemptysent", 0) == 0 && on) {
      const std::size_t dot = name.find('.');
      values.MwlSendEmpty.push_back(dot == std::string::npos ? std::string() : name.substr(dot + 1));
    }
  }
}

std::unique_ptr<TSelectHtmlFormField> TBaseUserAdminHtmlObject::GetSendTransferSyntaxField(
    const std::string& value) {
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
  field->Options.push_back("=" + T("The server chooses the prefered transfer syntax"));
  field->Options.push_back("CompatibilityMode=" + T("Use compatibility mode"));
  field->Options.push_back("ThriftyConnect=" + T("Use thifty mode"));
  field->SelectedIndex = 0;
  if (value == "CompatibilityMode") field->SelectedIndex = 1;
  if (value == "ThriftyConnect") field->SelectedIndex = 2;
  const TTransferSyntaxList& syntaxes = TransferSyntaxes();
  for (std::size_t i = 0; i < syntaxes.GetCount(); ++i) {
    const TTransferSyntaxObject& syntax = syntaxes.GetItem(i);
    if ((syntax.Capabilities & CapabilityBit(tcCanEncode)) == 0 || syntax.UID.empty()) continue;
    if (!value.empty() && value == syntax.UID)
      field->SelectedIndex = static_cast<std::int32_t>(field->Options.size());
    field->Options.push_back(syntax.UID + "=" + syntax.Name + " (" + syntax.UID + ")");
  }
  return field;
}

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
  charset->SelectedIndex = 0;
  for (int i = 0; i < kDicomCharsetCount; ++i) {
    const std::string term(DicomCharsetTerms.at(static_cast<std::size_t>(i)));
    if (term == values.CharsetHandling) charset->SelectedIndex = i + 1;
    charset->Options.push_back(term + "=" +
                               std::string(DicomCharsetDescriptions.at(static_cast<std::size_t>(i))) + " (" +
                               term + ")");
  }
  set->AddField(std::move(charset));

  if (withTransferSyntax) set->AddField(GetSendTransferSyntaxField(values.PrefSendTransferSyntax));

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
    for (int i = 0; i < catalogue.GetCount(); ++i) {
      const std::uint32_t tag = catalogue.GetElement(i).GetTag();
      const std::string hex = TagHex(tag);
      boxes->AddItem(EscapeHtml(T(DataDictionary().GetName(tag))), hex, Contains(values.MwlSendEmpty, hex));
    }
    set->AddField(std::move(boxes));
  }
  return set;
}

void TBaseUserAdminHtmlObject::ShowUserForm(const TUserFormValues& v) {
  std::string focus;
  GetFocusScript(focus);
  AddHeadHtml("<script type=\"text/javascript\" src=\"" + Request().BaseURL +
              "file?name=web/jquery.js\"></script>\r\n");
  AddHeadHtml(focus);
  AddHeadHtml(kCollapseScript);

  const int index = FormTypeIndex(v.UserType);
  auto roles = Request().DB->SelectTable("roles", kMaxRows);
  const bool admin = IsAdmin();

  TAdminForm form;
  form.SetAction("insert");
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
    field->SelectedIndex = v.Status == 0 || v.Status == 1 ? v.Status : -1;
    return field;
  };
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
    const auto first = static_cast<std::int32_t>(field->Options.size());
    for (int i = 0; i < roles->GetCount(); ++i) {
      const TBaseDataset& role = roles->GetItem(i);
      const std::string id = Text(role, "id");
      std::string name = Text(role, "name");
      field->Options.push_back(id + "=" + name);
      if (!v.RoleID.empty()) {
        if (id == v.RoleID) field->SelectedIndex = first + i;
      } else if (!nameRule.empty()) {
        name = platform::LowerAscii(name);
        if (name.find(nameRule) != std::string::npos) field->SelectedIndex = first + i;
      }
    }
    return field;
  };
  auto transactionsField = [&](int receiverType) {
    auto boxes = std::make_unique<TCheckboxHtmlFormField>(T("Transactions"), "transactions", "");
    boxes->AddAttribute("onclick=\"cr()\"");
    TEventHandlersManager& handlers = EventHandlersManager();
    for (int h = 0; h < handlers.GetHandlerCount(); ++h) {
      if (handlers.GetHandlerReceiverType(h) != receiverType) continue;
      const std::vector<std::string> ids = handlers.GetHandlerTransactionIDs(h);
      const std::vector<std::string> names = handlers.GetHandlerTransactionNames(h);
      for (std::size_t t = 0; t < ids.size() && t < names.size(); ++t) {
        boxes->AddItem(EscapeHtml(FormatText(T(names[t] + " (%s)"), {ids[t]})), ids[t],
                       Contains(v.Transactions, ids[t]));
      }
    }
    return boxes;
  };

  std::unique_ptr<THtmlFieldSet> extended;
  if (index == kModalityIndex) {
    form.AddHidden("usertype", v.UserType);
    form.AddHidden("useinris", "f");
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("DICOM Settings"), "", ""));
    form.AddField(Input("<strong>" + T("AE Title") + "</strong>", "aetitle", v.AETitle));
    form.AddField(Input(T("IP Address"), "ipaddress", v.IPAddress));
    form.AddField(Input(T("IP Port"), "ipport", v.IPPort));
    form.AddField(tlsField(T("Use TLS (for sending)")));
    auto auth = Select(T("DICOM Authentication type"), "dicomauthtype", "");
    auth->AddAttribute("onchange=\"cr()\"");
    auth->Options = {"0=" + T("Dicom"), "2=" + T("Name and Password")};
    auth->SelectedIndex = v.DicomAuthType == 0 ? 0 : v.DicomAuthType == 2 ? 1 : -1;
    form.AddField(std::move(auth));
    auto modality = Select(T("Modality"), "modality", "");
    const TModalityList& modalities = Modalities();
    for (std::size_t i = 0; i < modalities.GetCount(); ++i) {
      const std::string code(modalities.GetName(i));
      if (code == v.Modality) modality->SelectedIndex = static_cast<std::int32_t>(i);
      modality->Options.push_back(code + "=" + T(std::string(modalities.GetValueFromIndex(i))) + " (" + code +
                                  ")");
    }
    form.AddField(std::move(modality));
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
    if (admin && v.HasTransactions) {
      form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Notification Settings"), "",
                                                              T("Notify the user via an IHE transaction.")));
      form.AddField(transactionsField(ertHL7));
    }
    extended = std::make_unique<THtmlFieldSet>();
    extended->SetName("extsettings");
    extended->AddField(std::make_unique<TSubHeaderHtmlFormField>(T("Extented settings"), "", ""));
    auto charset = Select(T("Character set handling"), "charsethandling",
                          T("Determine how to decode a incoming HL7 message. "));
    charset->Options = {"UTF-8=" + T("UTF-8"), "ISO-8859-1=" + T("Latin-1 - ISO 8859-1"),
                        "ISO-8859-15=" + T("Latin-9 - ISO 8859-15")};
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
  if (!v.ErrorText.empty()) html += "<div class=\"alert alert-danger\">" + v.ErrorText + "</div>";
  if (Request().Params && Request().Params->IndexOfName("message") >= 0)
    html += "<div class=\"alert alert-info\">" + EscapeHtml(Param("message")) + "</div>";
  form.GetHtml(html);
  AnswerContent(html);
}

void TBaseUserAdminHtmlObject::SaveUser() {
  std::string errors;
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
  auto fits = [&](std::string_view column, const std::string& value) {
    const TRepDataItem* item = layout ? layout->FindItem(column) : nullptr;
    return !item || item->Size() <= 0 || static_cast<std::int64_t>(value.size()) <= item->Size();
  };
  // The stored row of an existing party; a forged ID finds none.
  std::unique_ptr<TRepDataset> stored =
      id.empty() || !fits("id", id) ? nullptr : Request().DB->GetDatasetByID("users", id);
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
    if (platform::LowerAscii(loginName) == kAdminLogin)
      fail(FormatText(T("The login name %s is reserved!"), {EscapeHtml(loginName)}));
  }
  // 6
  if (!loginName.empty() && fits("loginname", loginName)) {
    auto same = Request().DB->SelectFirstByField("users", "loginname", loginName);
    if (same && !Text(*same, "id").empty() && Text(*same, "id") != id) fail("Login name already exists!");
  }
  // 7
  const std::string password = Param("passwd");
  const std::string confirmation = Param("vpasswd");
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
  if (realName.empty()) realName = Param("realname");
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
  if (admin && !userType.empty() && FormTypeIndex(userType) == kPatientIndex &&
      userType != TypeText(kPatientIndex))
    notOffered("User Type");
  if (authType != datDicom && authType != datUserPass && authType != datNone)
    notOffered("Authentication type");
  // 2 is the pending state the network services give a new party.
  if (status < 0 || status > 2) notOffered("Status");
  if (admin && !mainAdmin && loginName != kAdminLogin && !postedRoleID.empty()) {
    const bool known = fits("roleid", postedRoleID) && [&] {
      std::unique_ptr<TRepDataset> role = Request().DB->GetDatasetByID("roles", postedRoleID);
      return role && Text(*role, "id") == postedRoleID;
    }();
    if (!known) notOffered("Role");
  }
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
  if ((typeIndex == 0 || typeIndex == 3 || typeIndex == kHL7Index) && !v.Transactions.empty()) {
    if (v.IPAddress.empty()) fail("An IP Address is required!");
    if (v.IPPort.empty()) fail("IP Port is missing!");
  }
  // 17
  if (typeIndex == 1 || typeIndex == 2) {
    if (v.IPAddress.empty()) fail("An IP Address is required!");
    if (v.IPPort.empty()) fail("IP Port is missing!");
    if (v.AETitle.empty()) fail("AE Title is missing!");
  }
  // 18, 19
  TPatientSentEmptyDefDataset catalogue;
  for (int i = 0; i < catalogue.GetCount(); ++i) {
    const std::string hex = TagHex(catalogue.GetElement(i).GetTag());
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
  const char* const captions[] = {
      "Login name",       "Real name",  "Address", "Telephone number", "Email",
      "AE Title",         "IP Address", "IP Port", "Modality",         "Sending application",
      "Sending facility", "User type",  "Role ID"};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const TRepDataItem* item = layout ? layout->FindItem(lengths[i].first) : nullptr;
    if (!item || item->Size() <= 0) continue;
    if (static_cast<std::int64_t>(lengths[i].second->size()) > item->Size()) {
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
    if (!Request().DB->AddUser(user, v.Transactions, v.MwlSendEmpty)) {
      v.ErrorText = T("Unable to insert data in database. Maybe user already exists.");
      ShowUserForm(v);
      return;
    }
    Answer().Kind = 2;
    Answer().RedirectURL = ListURL();
    return;
  }
  // 24
  std::vector<std::string> notifications = v.Transactions;
  if (!Request().DB->UpdateUser(id, user, notifications, v.MwlSendEmpty)) {
    v.ErrorText = T("Unable to update data in database. Maybe user already exists.");
    ShowUserForm(v);
    return;
  }
  GlobalSessionCache().ReloadUserSession(id);
  Answer().Kind = 2;
  Answer().RedirectURL = ListURL() + "?message=" + EncodeURLElement(EscapeHtml(T("Settings saved.")));
}

// ---------------------------------------------------------------------------
// TUserAdminHtmlObject

TUserAdminHtmlObject::TUserAdminHtmlObject(TDynamicHtmlObject* parent)
    : TBaseUserAdminHtmlObject(parent), Clock(&platform::NowLocalDayCount) {
  Name = "users";
}

const TPageCommands* TUserAdminHtmlObject::CommandTable() const {
  using P = TUserAdminHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowUserList>, "GetFile"},
      {kAnyMethod, "edit", "", RunMember<&P::EditUser>, "GetFile"},
      {kAnyMethod, "details", "", RunMember<&P::ShowUserDetails>, "GetFile"},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteUser>, "GetFile"},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteUser>, "GetFile", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddUser>, "GetFile"},
      {kAnyMethod, "delmod", "", RunMember<&P::AskDeleteModality>, "GetFile"},
      {kAnyMethod, "addmod", "", RunMember<&P::AddModality>, "GetFile"},
      {kAnyMethod, "delhl7", "", RunMember<&P::AskDeleteHL7Application>, "GetFile"},
      {kAnyMethod, "addhl7", "", RunMember<&P::AddHL7Application>, "GetFile"},
      {kPost, "insert", "", RunMember<&P::SaveUser>, "GetFile", kChanges},
      {kAnyMethod, "clearusersettings", "", RunMember<&P::AskClearUserSettings>, "GetFile"},
      {kAnyMethod, "realdelusersettings", "", RunMember<&P::DeleteUserSettings>, "GetFile", kChanges},
      {kAnyMethod, "addpat", "", RunMember<&P::AddPatient>, "GetFile"},
      {kAnyMethod, "managepat", "", RunMember<&P::ShowPatientList>, "GetFile"},
      {kAnyMethod, "activate", "", RunMember<&P::ActivateUser>, "GetFile", kChanges},
      {kAnyMethod, "ping", "", RunMember<&P::PingModality>, "GetFile"},
  };
  static constexpr TPageCommands kTable{"TUserAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TUserAdminHtmlObject::RenderBeforeChildren() {
  const bool own = TargetObject == this;
  const std::string users = T("Users");
  const std::string manage = T("Manage Patient Access");
  const bool other = own && Command != "" && Command != "add" && Command != "addmod" && Command != "addhl7";
  AddSubMenuItem(users, "", "", own, {});
  AddSubMenuItem(T("List Users"), "", Request().BaseURL + "admin/users/", own && Command.empty(), {users});
  AddSubMenuItem(T("Add User"), "", Request().BaseURL + "admin/users/add", own && Command == "add", {users});
  AddSubMenuItem(T("Add Modality"), "", Request().BaseURL + "admin/users/addmod", own && Command == "addmod",
                 {users});
  AddSubMenuItem(T("Add HL7 Application"), "", Request().BaseURL + "admin/users/addhl7",
                 own && Command == "addhl7", {users});
  AddSubMenuItem(manage, "", "", other, {users});
  AddSubMenuItem(T("List Patient Access"), "", Request().BaseURL + "admin/users/managepat", other,
                 {users, manage});
}

void TUserAdminHtmlObject::ShowUserList() {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const std::string pattern = PersonNamePattern();
  auto pending = Request().DB->SelectWhere("users", {"status"}, {"2"}, kMaxRows);
  auto users = Request().DB->OpenSQL(
      "select * from users where   ((usertype = :1) or   (usertype = :2) or   (usertype = :3) or   (usertype "
      "= "
      ":4)) and   (status < 2)  order by loginname",
      {"CommonUser", "DicomPrinter", "DicomBurner", "Physician"}, kMaxRows);
  auto modalities = Request().DB->OpenSQL(
      "select * from users where   (usertype = :1) and   (status < 2)  order by aetitle", {"DICOMModality"},
      kMaxRows);
  auto hl7 = Request().DB->OpenSQL(
      "select * from users where   (usertype = :1) and   (status < 2)  order by hl7sendfacility",
      {"HL7Application"}, kMaxRows);
  auto setUp = [&](TAdminTable& table, const std::string& title) {
    table.SetLanguage(Language);
    table.SetFormatSettings(format);
    table.SetBaseUrl(Request().BaseURL);
    table.SetTitle(T(title));
  };
  const std::string details = "<a href=\"" + Request().BaseURL +
                              "admin/users/details?id=<!--id-->\" title=\"\">" + T("Details") + "</a>";
  auto statusColumn = [&](TAdminTable& table) {
    THtmlTableColumn* column = table.AddColumn(T("Status"), "status", false, true, "");
    column->AddValueText("0", "Disabled");
    column->AddValueText("1", "Active");
  };

  std::string html;
  // The confirmation a save redirects with.
  if (Request().Params && Request().Params->IndexOfName("message") >= 0)
    html += "<div class=\"alert alert-info\">" + EscapeHtml(Param("message")) + "</div>";
  if (pending->GetCount() > 0) {
    TAdminTable table(*pending);
    setUp(table, "Requests of New User");
    table.SetDeleteUrl("admin/users/delmod");
    table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                             "admin/users/activate?id=<!--id-->&amp;token=" + ConfirmToken() +
                             "\" title=\"\">" + T("Activate") + "</a>");
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("HL7 Application"), "hl7sendapplication", false, false, "");
    table.AddColumn(T("Login name"), "loginname", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    table.GetHtml(html);
  }
  for (int i = 0; i < users->GetCount(); ++i) {
    if (TRepDataItem* name = users->GetItem(i).FindItem("realname"))
      name->SetAsString(FormatPersonName(name->GetAsString(), pattern));
  }
  // Role names read once for the whole list.
  auto roles = Request().DB->SelectTable("roles", kMaxRows);
  {
    TAdminTable table(*users);
    setUp(table, "Users");
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users/del");
    table.RowLinks.push_back(details);
    table.AddColumn(T("Login name"), "loginname", false, false, "");
    table.AddColumn(T("Real name"), "realname", false, false, "");
    THtmlTableColumn* role = table.AddColumn(T("Role"), "roleid", false, true, "");
    for (int i = 0; i < roles->GetCount(); ++i)
      role->AddValueText(Text(roles->GetItem(i), "id"), Text(roles->GetItem(i), "name"));
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  {
    TAdminTable table(*modalities);
    setUp(table, "DICOM Modalities");
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users/delmod");
    table.RowLinks.push_back(details);
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("Modality"), "modality", false, false, "");
    table.AddColumn(T("Station name"), "realname", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    table.AddColumn(T("Port"), "ipport", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  {
    TAdminTable table(*hl7);
    setUp(table, "HL7 Applications");
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users/delhl7");
    table.RowLinks.push_back(details);
    table.AddColumn(T("Application"), "hl7sendapplication", false, false, "");
    table.AddColumn(T("Facility"), "hl7sendfacility", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  AnswerContent(html);
}

void TUserAdminHtmlObject::ShowPatientList() {
  auto patients = Request().DB->SelectByField("users", "usertype", "Patient", kMaxRows, "loginname");
  const std::string pattern = PersonNamePattern();
  for (int i = 0; i < patients->GetCount(); ++i) {
    if (TRepDataItem* name = patients->GetItem(i).FindItem("realname"))
      name->SetAsString(FormatPersonName(name->GetAsString(), pattern));
  }
  TAdminTable table(*patients);
  table.SetLanguage(Language);
  if (Session) table.SetFormatSettings(Session->FormatSettings);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Patients"));
  table.SetEditUrl("admin/users/edit");
  table.SetDeleteUrl("admin/users/del");
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                           "admin/users/details?id=<!--id-->\" title=\"\">" + T("Details") + "</a>");
  table.AddColumn(T("Login name"), "loginname", false, false, "");
  table.AddColumn(T("Real name"), "realname", false, false, "");
  table.AddColumn(T("Email"), "email", false, false, "");
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

void TUserAdminHtmlObject::EditUser() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  TUserFormValues values;
  ReadPartyValues(*row, values);
  ShowUserForm(values);
}

void TUserAdminHtmlObject::AddParty(const std::string& userType, const std::string& modality,
                                    const std::string& port, bool storageCommitOnSame) {
  TUserFormValues values;
  values.UserType = userType;
  values.Modality = modality;
  values.IPPort = port;
  values.DicomAuthType = datNone;
  values.Status = 1;
  values.HasTransactions = true;
  values.SendStorageCommitOnSame = storageCommitOnSame;
  ShowUserForm(values);
}

void TUserAdminHtmlObject::AddUser() { AddParty("CommonUser", "NONE", "", false); }
void TUserAdminHtmlObject::AddModality() { AddParty("DICOMModality", "", "104", true); }
void TUserAdminHtmlObject::AddHL7Application() { AddParty("HL7Application", "", "", false); }
void TUserAdminHtmlObject::AddPatient() { AddParty("Patient", "NONE", "", false); }

std::string TUserAdminHtmlObject::AddInfoRow(const std::string& caption, const std::string& value) const {
  return GetDescriptionRowHtml(caption, value, "", Language);
}

std::string TUserAdminHtmlObject::GetUserInfoHtml(const TBaseDataset& row,
                                                  const std::vector<std::string>& notifications) {
  static const char* const kAuthTexts[] = {"Dicom", "Name", "Name and Password", "Kerberos", "Saml", "None"};
  auto e = [&](std::string_view name) { return EscapeHtml(Text(row, name)); };
  const std::string id = Text(row, "id");
  const int authType = Integer(Text(row, "dicomauthtype"), -1);
  const int status = Integer(Text(row, "status"), 0);
  const int index = DetailsTypeIndex(Text(row, "usertype"));
  const std::string authText =
      authType >= 0 && authType <= 5 ? T(kAuthTexts[authType]) : EscapeHtml(Text(row, "dicomauthtype"));
  const std::string statusText = T(status == 1 ? "Active" : status == 2 ? "Pending" : "Disabled");

  std::string notifyText;
  TEventHandlersManager& handlers = EventHandlersManager();
  for (int h = 0; h < handlers.GetHandlerCount(); ++h) {
    const std::vector<std::string> ids = handlers.GetHandlerTransactionIDs(h);
    const std::vector<std::string> names = handlers.GetHandlerTransactionNames(h);
    for (std::size_t t = 0; t < ids.size() && t < names.size(); ++t) {
      if (!Contains(notifications, ids[t])) continue;
      if (!notifyText.empty()) notifyText += "; ";
      notifyText += EscapeHtml(FormatText(T(names[t] + " (%s)"), {ids[t]}));
    }
  }

  std::string links = "<a href=\"edit?id=" + id + "\">" + T("Edit") + "</a>\r\n";
  if (!Text(row, "aetitle").empty() && !Text(row, "ipaddress").empty() && !Text(row, "ipport").empty())
    links += "<a href=\"ping?id=" + id + "\">" + T("DICOM Ping") + "</a>\r\n";

  std::string roleRow;
  if (auto role = Request().DB->GetDatasetByID("roles", Text(row, "roleid"));
      role && !Text(*role, "id").empty())
    roleRow = AddInfoRow("Role", EscapeHtml(Text(*role, "name")));

  auto group = [](const std::string& heading, const std::string& rows) {
    return heading + "<dl class=\"row\">\r\n" + rows + "</dl>\r\n";
  };
  auto h3 = [&](const std::string& title) { return "<h3>" + T(title) + "</h3>\r\n"; };
  auto infoH3 = [&](const std::string& title) {
    return "<div class=\"inforow\"><h3>" + T(title) + "</h3></div>\r\n";
  };

  std::string content;
  if (index == kModalityIndex) {
    const std::string modality(Modalities().GetValue(Text(row, "modality")));
    content +=
        group(h3("DICOM Settings"),
              AddInfoRow("AE Title", e("aetitle")) + AddInfoRow("IP Address", e("ipaddress")) +
                  AddInfoRow("IP Port", e("ipport")) + AddInfoRow("DICOM Authentication type", authText) +
                  AddInfoRow("Modality", EscapeHtml(modality)) + AddInfoRow("Station name", e("realname")) +
                  AddInfoRow("Status", statusText));
    content += group(h3("Role"), roleRow);
    content += group(h3("Authentication settings"), AddInfoRow("Login name", e("loginname")));
  } else if (index == kHL7Index) {
    content +=
        group(h3("HL7 settings"), AddInfoRow("Sending application", e("hl7sendapplication")) +
                                      AddInfoRow("Sending facility", e("hl7sendfacility")) +
                                      AddInfoRow("IP Address", e("ipaddress")) +
                                      AddInfoRow("IP Port", e("ipport")) + AddInfoRow("Status", statusText));
    content += group(h3("Role"), roleRow);
    content += group(infoH3("Notification Settings"), AddInfoRow("Notifications", notifyText));
  } else if (index != kPatientIndex) {
    content += group(
        infoH3("Common User Setting"),
        AddInfoRow("Login name", e("loginname")) +
            AddInfoRow("Real name",
                       EscapeHtml(FormatPersonName(Text(row, "realname"), PersonNamePattern()))) +
            AddInfoRow("Address", e("address")) + AddInfoRow("Telephone number", e("telephonenumbers")) +
            AddInfoRow("Email", e("email")) + AddInfoRow("Status", statusText));
    content += group(infoH3("Role"), roleRow);
    content +=
        group(infoH3("DICOM Settings"),
              AddInfoRow("AE Title", e("aetitle")) + AddInfoRow("IP Address", e("ipaddress")) +
                  AddInfoRow("IP Port", e("ipport")) + AddInfoRow("DICOM Authentication type", authText) +
                  AddInfoRow("Use in RIS", T(Text(row, "useinris") == "t" ? "True" : "False")));
    content += group(infoH3("Notification Settings"), AddInfoRow("Notifications", notifyText));
  }
  return BoxHtml(T("User Info"), links, content);
}

std::string TUserAdminHtmlObject::GetUserSettingsHtml(const TBaseDataset& row) {
  const std::string id = Text(row, "id");
  auto settings = Request().DB->GetUserSettings(id);
  std::string content;
  for (int i = 0; i < settings->GetCount(); ++i) {
    const TBaseDataset& setting = settings->GetItem(i);
    content += "<div class=\"contentitem\">" + T("Module:") + " <strong>" +
               EscapeHtml(Text(setting, "module")) + "</strong> " + T("Name:") + " <strong>" +
               EscapeHtml(Text(setting, "name")) + "</strong> " + T("Value:") + " <strong>" +
               EscapeHtml(Text(setting, "setting")) + "</strong> </div>";
  }
  return BoxHtml(T("User Settings"), "<a href=\"clearusersettings?id=" + id + "\">" + T("Clear") + "</a>\r\n",
                 content);
}

std::string TUserAdminHtmlObject::GetUserSessionInfoHtml(const TBaseDataset& row) {
  const std::string id = Text(row, "id");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const double today = std::floor(Clock());
  std::string content;
  for (int d = 0; d < 10; ++d) {
    const double day = today - d;
    const double activity = GlobalSessionCache().GetUserActivityTime(id, day, *Request().DB);
    // The hour and minute of the activity taken as a time of day.
    const double minutesOfDay = std::floor((activity - std::floor(activity)) * 24.0 * 60.0 + 1e-6);
    const int hours = static_cast<int>(minutesOfDay / 60);
    const int minutes = static_cast<int>(minutesOfDay) % 60;
    content += "<div class=\"contentitem\">" + T("Date:") + " <strong>" +
               DateTimeToStrBySettings(day, format) + "</strong> " + T("User activity total:") + " <strong>" +
               FormatText(T("%d hour(s), %d minute(s)"), {std::to_string(hours), std::to_string(minutes)}) +
               "</strong> </div>";
  }
  return BoxHtml(T("User Session Info"), "", content);
}

std::string TUserAdminHtmlObject::GetUserAccessLogHtml(const TBaseDataset& row) {
  static const char* const kAccessTexts[] = {"None", "Create", "Delete", "Read", "Write"};
  const std::string id = Text(row, "id");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const std::string pattern = PersonNamePattern();
  std::string content;
  // The rows of accesses answered before this page was asked for.
  WaitForAccessRows();
  Request().DB->ForEachRow(
      "SELECT u.loginname, a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM "
      "ACCESSLIST a left join PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID) "
      "where "
      "(a.USERID=:0) order by a.accessdate DESC rows 100 ",
      {id}, kMaxRows, [&](const TBaseDataset& record) {
        const TRepDataItem* date = record.FindItem("accessdate");
        const int type = Integer(Text(record, "accesstype"), -1);
        std::string line =
            date && date->IsSet() ? DateTimeToStrBySettings(date->GetAsDateTime(), format) : "";
        line += " " + T("Module:") + " <strong>" + EscapeHtml(Text(record, "module")) + "</strong> " +
                T("Submodule:") + " <strong>" + EscapeHtml(Text(record, "submodule")) + "</strong> " +
                T("Type:") + " <strong>" +
                (type >= 0 && type <= 4 ? T(kAccessTexts[type]) : EscapeHtml(Text(record, "accesstype"))) +
                "</strong> ";
        const std::string patient = Text(record, "dcm100010");
        if (!patient.empty())
          line += T("Patient's Name:") + " <strong>" + EscapeHtml(FormatPersonName(patient, pattern)) +
                  "</strong>";
        content += "<div class=\"contentitem\">" + line + "</div>\r\n";
      });
  return BoxHtml(
      T("User Access Log"),
      "<a href=\"" + Request().BaseURL + "admin/accesslog?userid=" + id + "\">" + T("Show All") + "</a>\r\n",
      content);
}

void TUserAdminHtmlObject::ShowUserDetails() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string id = Text(*row, "id");
  std::vector<std::string> notifications;
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i) notifications.push_back(Text(notify->GetItem(i), "iheid"));

  const int index = DetailsTypeIndex(Text(*row, "usertype"));
  const std::string realName = Text(*row, "realname");
  std::string name;
  if (index == kModalityIndex) {
    name = realName.empty() ? Text(*row, "aetitle") : FormatPersonName(realName, PersonNamePattern());
  } else if (index == kHL7Index) {
    name = Text(*row, "hl7sendapplication");
  } else if (index != kPatientIndex) {
    name = realName.empty() ? Text(*row, "loginname") : FormatPersonName(realName, PersonNamePattern());
  }
  std::string html;
  if (index != kPatientIndex)
    html += "      <h2>" + FormatText(T("Details for %s"), {EscapeHtml(name)}) + "</h2>\r\n";
  html += "      <div class=\"row nubocontainer\">\r\n      <div class=\"col-md-6\">\r\n";
  html += GetUserInfoHtml(*row, notifications);
  html += GetUserSettingsHtml(*row);
  html += "      </div>\r\n      <div class=\"col-md-6\">\r\n";
  html += GetUserSessionInfoHtml(*row);
  html += GetUserAccessLogHtml(*row);
  html += "      </div>\r\n      </div>\r\n";
  AnswerContent(html);
}

void TUserAdminHtmlObject::AskDeleteUser() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string login = Text(*row, "loginname");
  if (login == kAdminLogin) {
    AnswerContent(
        GetAlertBoxHtml(T("Unable to delete user <b>admin</b>. This user is the main administrator."),
                        Request().BaseURL + "admin/users", T("User"), T("OK"), 1));
    return;
  }
  const bool self = Session && login == Session->LoginName;
  const std::string text = FormatText(
      T(self
            ? "<b>Warning!</b> The user you are trying to delete is you. Should user: <b>%s</b>, name: %s be "
              "deleted?"
            : "Should user: <b>%s</b>, name: %s be deleted?"),
      {EscapeHtml(login), EscapeHtml(FormatPersonName(Text(*row, "realname"), PersonNamePattern()))});
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

void TUserAdminHtmlObject::AskDeleteModality() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the modality with the AE Title: <b>%s</b>, and the station name: %s be deleted?"),
                 {EscapeHtml(Text(*row, "aetitle")), EscapeHtml(Text(*row, "realname"))});
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

void TUserAdminHtmlObject::AskDeleteHL7Application() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the HL7 application <b>%s</b> with the IP address: <b>%s</b> be deleted?"),
                 {EscapeHtml(Text(*row, "hl7sendapplication")), EscapeHtml(Text(*row, "ipaddress"))});
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

void TUserAdminHtmlObject::DeleteUser() {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users";
  const std::string id = Param("id");
  if (id.empty()) return;
  // The main administrator cannot be deleted, whichever link leads here.
  if (auto row = Request().DB->GetDatasetByID("users", id); row && Text(*row, "loginname") == kAdminLogin) {
    GlobalLog().Warning(std::string(kLogTag) + "Refused to delete the main administrator.");
    return;
  }
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("usernotify", Text(notify->GetItem(i), "id"));
  auto settings = Request().DB->SelectWhere("usersettings", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < settings->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("usersettings", Text(settings->GetItem(i), "id"));
  (void)Request().DB->DeleteDataset("users", id);
}

void TUserAdminHtmlObject::ActivateUser() {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users";
  const std::string id = Param("id");
  if (id.empty()) return;
  std::unique_ptr<TRepDataset> row = ReadParty(id);
  row->FindItem("status")->SetAsInteger(1);
  (void)Request().DB->UpdateDataset("users", *row);
}

void TUserAdminHtmlObject::AskClearUserSettings() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the personal settings for the user <b>%s, %s</b> be deleted?"),
                 {EscapeHtml(Text(*row, "loginname")),
                  EscapeHtml(FormatPersonName(Text(*row, "realname"), PersonNamePattern()))});
  AnswerContent(GetConfirmBoxHtml(
      text,
      Request().BaseURL + "admin/users/realdelusersettings?id=" + Text(*row, "id") +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users/details?id=" + EncodeURLElement(Param("id")), T("User"), Language));
}

void TUserAdminHtmlObject::DeleteUserSettings() {
  const std::string id = Param("id");
  if (!id.empty()) {
    auto settings = Request().DB->SelectWhere("usersettings", {"userid"}, {id}, kMaxRows);
    for (int i = 0; i < settings->GetCount(); ++i)
      (void)Request().DB->DeleteDataset("usersettings", Text(settings->GetItem(i), "id"));
  }
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users/details?id=" + EncodeURLElement(id);
  if (!id.empty()) GlobalSessionCache().ReloadUserSession(id);
}

bool TUserAdminHtmlObject::SetupPingClient(TDicomClient& client, const std::string& id) {
  std::unique_ptr<TRepDataset> row = ReadParty(id);
  TDICOMReceiverInfo node;
  node.ReadUserRow(*row);
  const std::string calling = CallingAETitle.empty() ? Settings().GetDicomAETitle() : CallingAETitle;
  return AddressClientToNode(client, node, calling);
}

void TUserAdminHtmlObject::PingModality() {
  const std::string id = Param("id");
  std::string title;
  std::string message;
  {
    TDicomClient client;
    if (SetupPingClient(client, id)) {
      GlobalLog().Warning(std::string(kLogTag) + "The passcode of " + client.Host + ":" + client.Port +
                          " is not sent without TLS; the ping names the user only.");
    }
    // A refused connection, a failed TLS handshake or a time-out answers
    // false; an acceptance without any context raises to the dispatcher.
    if (client.Connect(crkCEcho, cfNone)) {
      if (client.Echo()) {
        title = T("Success!");
        message = FormatText(T("Ping was replied by \"%s\"."), {EscapeHtml(Trim(client.GetCalledAETitle()))});
      } else {
        title = T("Error - CEcho failed!");
      }
      client.Release();
    } else {
      title = T("Error - CEcho failed!");
      switch (client.Status()) {
        case csNotConnected:
          message = FormatText(T("Connection to %s:%s failed."),
                               {EscapeHtml(client.Host), EscapeHtml(client.Port)});
          break;
        case csConnectionFailedNoReason:
          message = T("Unable to connect.");
          break;
        case csConnectionFailedAppContextNotSup:
          message = T("Wrong DICOM Application Context Name.");
          break;
        case csConnectionFailedUnknownCallingAE:
          message = T("Wrong calling AE Title (Receiver's AE Title).");
          break;
        case csConnectionFailedUnknownCalledAE:
          message = T("Wrong called AE Title (Own AE Titile).");
          break;
        default:
          message = T("Connection failed.");
          break;
      }
    }
  }
  AnswerContent("      <h2>" + T("Server Settings") + "</h2>\r\n" +
                GetAlertBoxHtml(message, "", title, "", 1));
}

// ---------------------------------------------------------------------------
// TUserAccountHtmlObject

TUserAccountHtmlObject::TUserAccountHtmlObject(TDynamicHtmlObject* parent)
    : TBaseUserAdminHtmlObject(parent) {
  Name = "user";
}

const TPageCommands* TUserAccountHtmlObject::CommandTable() const {
  using P = TUserAccountHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowAccountForm>, ""},
      {kAnyMethod, "account", "", RunMember<&P::ShowAccountForm>, ""},
      {kPost, "insert", "", RunMember<&P::SaveUser>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TUserAccountHtmlObject", kRows, ""};
  return &kTable;
}

void TUserAccountHtmlObject::RenderBeforeChildren() {
  if (!Session || !Session->HasRight("web_changeuserdata")) return;
  AddSubMenuItem(T("Account"), "", ListURL(), TargetObject == this, {});
}

void TUserAccountHtmlObject::ShowAccountForm() {
  // A party deleted while its session lived ends here with the
  // dispatcher's error answer.
  std::unique_ptr<TRepDataset> row = ReadParty(Session ? Session->UserID : std::string());
  TUserFormValues values;
  ReadPartyValues(*row, values);
  values.ID = Session->UserID;
  values.Modality.clear();
  ShowUserForm(values);
}

// ---------------------------------------------------------------------------
// Registration

void RegisterUserAdminPages() {
  PageClassRegistry().Register("TUserAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TUserAdminHtmlObject>(parent);
  });
  PageClassRegistry().Register("TUserAccountHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TUserAccountHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TUserAdminHtmlObject", 20);
  PageClassRegistry().JoinFamily(kAccountPages, "TUserAccountHtmlObject", 10, "web_changeuserdata");
}
