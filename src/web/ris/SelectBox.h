#pragma once

#include <string>
#include <vector>

/// A small form with one drop-down list that submits itself when the
/// choice changes, shown beside the RIS calendars. List entries are
/// "name=value", split at the first "="; an entry without one has an empty
/// name. `Caption` and `SubmitCaption` are written verbatim (the pages pass
/// translated constants); option names and values and hidden values are
/// escaped.
class TSelectBox {
 public:
  TSelectBox() = default;
  virtual ~TSelectBox() = default;
  TSelectBox(const TSelectBox&) = delete;
  TSelectBox& operator=(const TSelectBox&) = delete;

  /// Empty: the form goes to the current page.
  std::string Action;
  std::string Caption;
  /// Name and id of the select element.
  std::string SelectName;
  /// The option name marked selected (case counts).
  std::string Selected;
  /// Hidden inputs "name=value".
  std::vector<std::string> HiddenFields;
  /// Options "submitted value=shown text", in this order.
  std::vector<std::string> Options;
  std::string FormName = "selectbox";
  std::string Method = "get";
  std::string SubmitCaption = "Save";

  /// The box; lines end with a carriage return.
  virtual std::string GetHtml() const;

 protected:
  /// From the opening "div" up to the end of the select's row (left open).
  std::string GetHeadHtml() const;
  /// The hidden inputs and the closing tags of form and box.
  std::string GetTailHtml() const;
};

/// The physician box: the drop-down list and, below it, an optional group
/// of radio buttons (the calendar pages show none).
class TPhysicianSelectBox : public TSelectBox {
 public:
  /// Name of the radio group.
  std::string RadioName;
  /// One button each: "id=label".
  std::vector<std::string> Radios;
  /// One per entry of `Radios`: "value=t" marks the button set, any other
  /// value leaves it unset. Must hold at least as many entries as `Radios`.
  std::vector<std::string> RadioStates;

  std::string GetHtml() const override;
};
