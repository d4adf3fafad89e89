// The PACS page's patient editor: the patient form of the RIS pages, a
// confirmation step and a save that also rewrites the stored files.
#include "web/ris/PatientHtmlObject.h"

#include <memory>
#include <string>

#include "archive/DicomDBQuery.h"
#include "archive/DicomQRDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/Http.h"
#include "web/framework/PageCommands.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

namespace {

constexpr std::string_view kLogTag = "[PACS] ";
constexpr std::string_view kAdminRight = "web_pacsadmin";
constexpr std::string_view kFullReadRight = "pacs_fullread";
const std::string kPatientNameField = "00100010";

}  // namespace

TPatientHtmlObject::TPatientHtmlObject(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
  Name = "pacspat";
  TableName = "patients";
  KeyFields = {"id"};
  UpdateDicomFiles = true;
}

const TPageCommands* TPatientHtmlObject::CommandTable() const {
  using P = TPatientHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "edit", "", RunMember<&P::EditCommand>, ""},
      {kAnyMethod, "confirm", "", RunMember<&P::ConfirmCommand>, ""},
      // The save is a form post: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "update", "", RunMember<&P::UpdateCommand>, "", kChanges},
  };
  // Without the administrator right every command is unknown.
  static constexpr TPageCommands kTable{"TPatientHtmlObject", kRows, kAdminRight};
  return &kTable;
}

bool TPatientHtmlObject::MayChangePatient(const std::string& id) {
  if (HasSessionRight(kFullReadRight)) return true;
  bool visible = false;
  if (Session != nullptr && !id.empty()) {
    // The patient counts as visible when the series-level selection under
    // the session's access rules returns one of its series.
    TWebQRDataset keys;
    keys.FindElement(tags::ServerPatientID)->AddString(id);
    TDicomDBQuery query;
    std::unique_ptr<TDatasetList> found =
        query.FindDicom(*Request().DB, keys, qrlSeries, Session->UserID, Session->PacsAccessRules, false, 1);
    visible = found && found->GetCount() > 0;
  }
  if (visible) return true;
  GlobalLog().Warning(std::string(kLogTag) + "Refused \"" + platform::LogSafeText(Command) +
                      "\" of a patient the access rules hide from user " +
                      (Session != nullptr ? Session->UserID : std::string()) + ".");
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  Answer().Status = htForbidden;
  Answer().Text = "<html><body><p>" + EscapeHtml(T("Access denied.")) + "</p></body></html>";
  return false;
}

void TPatientHtmlObject::EditCommand() {
  if (!MayChangePatient(Param("SERVERPATID"))) return;
  ShowPatientForm(2);
}

void TPatientHtmlObject::UpdateCommand() {
  // The save acts on the row of "repdbid"; a differing "SERVERPATID" is
  // checked too, so that neither names a hidden patient.
  if (!MayChangePatient(Param("repdbid"))) return;
  if (HasParam("SERVERPATID") && Param("SERVERPATID") != Param("repdbid") &&
      !MayChangePatient(Param("SERVERPATID")))
    return;
  // Mode 2: a form shown again after a failed check posts to "confirm".
  SavePatient(2);
}

std::string TPatientHtmlObject::GetSaveRedirect(TDicomDataset& /*dataset*/, const std::string& backURL) {
  const std::string message = DicomFilesUpdated
                                  ? T("Patient data successfully saved.")
                                  : T("Patient data saved, but some stored files still hold the old data.");
  return PacsResultRedirect(Request().BaseURL, backURL, message);
}

std::string TPatientHtmlObject::PostedPatientName() {
  std::string name;
  for (int n = 1;; ++n) {
    const std::string suffix = ":" + std::to_string(n);
    const std::string group =
        BuildPersonName(Param(kPatientNameField + ".fn" + suffix), Param(kPatientNameField + ".gn" + suffix),
                        Param(kPatientNameField + ".mn" + suffix), Param(kPatientNameField + ".pr" + suffix),
                        Param(kPatientNameField + ".su" + suffix));
    if (group.empty()) break;
    if (n > 1) name += '=';
    name += group;
  }
  return name;
}

void TPatientHtmlObject::ConfirmPatientChange() {
  const std::string name = PostedPatientName();
  TRISForm form;
  form.SetAction("update");
  form.SetTitle(EscapeHtml(T("Edit Patient")));
  form.SetSubmitCaption(T("Save"));
  form.SetSecondButtonCaption(T("Cancel"));
  form.SetSecondButtonAction(EscapeHtml(Request().BaseURL + "pacs?" + Param("backurl")));
  form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  // "update" receives exactly the posted form (the request list holds at
  // most TRequestParams::kMaxParams entries).
  for (std::size_t i = 0; Request().Params != nullptr && i < Request().Params->Count(); ++i) {
    const TRequestParams::TEntry& entry = (*Request().Params)[i];
    if (entry.Item) continue;
    const std::string_view paramName = TRequestParams::NameOf(entry.Text);
    const std::string value =
        paramName.size() < entry.Text.size() ? entry.Text.substr(paramName.size() + 1) : std::string();
    form.AddHidden(std::string(paramName), value);
  }
  const std::string shown = FormatPersonName(name, Setting("global.personname"));
  const std::string question = platform::FormatPercentS(
      T("Should the changes for patient <b>%s</b> been saved?"), {EscapeHtml(shown)});
  form.AddField(std::make_unique<TSubHeaderHtmlFormField>(EscapeHtml(T("DICOM setting")), "", question));

  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  form.GetHtml(html);
  try {
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = std::string(e.what()) + "\r\n" + html;
  }
}
