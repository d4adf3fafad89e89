#pragma once

#include <string>

#include "web/ris/ExtendedRisHtmlObject.h"

/// The PACS page's patient editor "pacspat": an archive administrator
/// edits a patient's demographic data from the result tree, sees the new
/// name in a confirmation step, and the save rewrites the patient's stored
/// files too. After the save the browser returns to the search it came
/// from, with a message that tells whether every stored file took the new
/// data.
///
/// A session without "pacs_fullread" acts only on patients that its access
/// rules show at series level; others answer 403.
class TPatientHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TPatientHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  /// The page adds no menu entries of its own: the PACS page's come along.
  void RenderBeforeChildren() override {}
  void RenderAfterChildren() override {}

  /// BaseURL + "pacs?" + the back URL, with the outcome of the file rewrite
  /// as "message".
  std::string GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL) override;
  /// The question whether the posted patient should be saved, showing the
  /// new name; every posted parameter goes along as a hidden field.
  void ConfirmPatientChange() override;

  /// The Patient's Name of the posted person-name groups: groups up to the
  /// first empty one, joined by "=".
  std::string PostedPatientName();

  /// The command members.
  void EditCommand();
  void ConfirmCommand() { ConfirmPatientChange(); }
  void UpdateCommand();

 private:
  /// True when the session may change the patient with the row ID `id`;
  /// else answers 403.
  bool MayChangePatient(const std::string& id);
};
