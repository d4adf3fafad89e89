#pragma once

#include <string>

#include "web/ris/CommonRisHtmlObject.h"

class TRepDataset;

/// "physappo": general appointments of a patient that are no worklist
/// items, plain rows of PHYSICAPPOIN named by the Patient ID parameter
/// "00100020" and by their own "appointid". Lists, adds and edits them;
/// there is no delete.
class TRISPhysicianAppointHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISPhysicianAppointHtmlObject(TDynamicHtmlObject* parent);

  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;

  /// The patient's appointments, newest start first.
  void ShowDetails();
  /// The add form (`edit` false) or the form of the row "appointid".
  void ShowAppointmentForm(bool edit);
  /// Saves the posted form. An update starts from the stored row: a column
  /// the form showed takes the posted value (empty clears it), one the
  /// display settings hid keeps its stored value.
  void SaveAppointment(bool insert);

  void FormCommand(const std::string& command) { ShowAppointmentForm(command == "edit"); }
  void SaveCommand(const std::string& command) { SaveAppointment(command == "insert"); }

 private:
  std::string RowBlock(const TRepDataset& row);
  void AnswerForm(const TRepDataset& row, const std::string& errorText, bool edit);
};
