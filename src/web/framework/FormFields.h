#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"

/// A widget that cannot render: a person-name pattern with something other
/// than a part number 1 to 5 in braces.
VR_DECLARE_EXCEPTION(EHtmlElementException, Exception);

// The form widgets. Every widget appends its Bootstrap markup to the text
// it is given, so a page builds its whole answer in one reserved string.
// Captions, hints, titles, legends and descriptions are HTML the page made
// (translated and, where they hold request or stored values, escaped);
// values are escaped here where a field shows them. Lines end with CR LF.

/// The base of every form field: caption, name (also the id and the name of
/// the request parameter it posts), description, hint, placeholder, input
/// type and extra attributes of the input element.
class TBasicHtmlFormField {
 public:
  TBasicHtmlFormField(std::string caption, std::string name, std::string description);
  virtual ~TBasicHtmlFormField() = default;
  TBasicHtmlFormField(const TBasicHtmlFormField&) = delete;
  TBasicHtmlFormField& operator=(const TBasicHtmlFormField&) = delete;

  /// Appends the field's markup; the base writes nothing.
  virtual void GetHtml(std::string& html);

  void SetInputType(const std::string& value) { InputType = value; }
  void SetCaption(const std::string& value) { Caption = value; }
  void SetName(const std::string& value) { Name = value; }
  void SetPlaceholder(const std::string& value) { Placeholder = value; }
  void SetHint(const std::string& value) { Hint = value; }
  void SetDescription(const std::string& value) { Description = value; }
  void AddAttribute(const std::string& value) { Attributes.push_back(value); }

  std::string Hint;
  std::string InputType = "text";
  std::string Description;
  std::string Caption;
  std::string Name;
  /// Written into the input element, joined by blanks; an entry holding a
  /// blank gets its blanks doubled and a blank on each side.
  std::vector<std::string> Attributes;
  std::string Placeholder;

 protected:
  /// Base of field sets: no name, no input type.
  TBasicHtmlFormField();
  void AppendAttributes(std::string& html) const;
  /// `<label for=N title=Hint class="col-sm-4 col-form-label">Caption:</label>`
  void AppendRowLabel(std::string& html, bool labelId) const;
  /// The small description row of check-box groups, when there is one.
  void AppendCheckboxDescription(std::string& html) const;
  /// `<p style="font-size: smaller">` + text + `</p>`, when text is not empty.
  static void AppendSmallBlock(std::string& html, const std::string& text);
};

/// One-line input (text, number, date ...).
class TSingleHtmlFormField : public TBasicHtmlFormField {
 public:
  TSingleHtmlFormField(std::string caption, std::string name, std::string description, std::string value);
  void GetHtml(std::string& html) override;
  void SetAfterInputHtml(const std::string& value) { AfterInputHtml = value; }

  std::string AfterInputHtml;
  std::string Value;
};

/// One submit button.
class TSubmitButtonHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
  void SetSubmitCaption(const std::string& value) { SubmitCaption = value; }

  std::string SubmitCaption;
};

/// Submit buttons side by side, each with an optional form action.
class TMultiSubmitButtonHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
  /// An empty action posts to the form's own action.
  void AddButton(const std::string& caption, const std::string& action);

  std::vector<std::string> Captions;
  std::vector<std::string> Actions;
};

/// A drop-down list of value=caption lines.
class TSelectHtmlFormField : public TBasicHtmlFormField {
 public:
  /// A non-empty `firstOption` line becomes the first option.
  TSelectHtmlFormField(std::string caption, std::string name, std::string description,
                       const std::string& firstOption);
  void GetHtml(std::string& html) override;
  /// -1 for none; an index outside the options selects nothing.
  void SetSelectedIndex(std::int32_t index) { SelectedIndex = index; }
  /// Selects the first option whose value equals `value` exactly; an empty
  /// or unknown value leaves the selection as it is.
  void SelectValue(const std::string& value);

  std::int32_t SelectedIndex = -1;
  std::vector<std::string> Options;
};

/// A one-line input with a list of suggestions (value=caption lines).
class TDataListHtmlFormField : public TBasicHtmlFormField {
 public:
  TDataListHtmlFormField(std::string caption, std::string name, std::string description, std::string value);
  void GetHtml(std::string& html) override;
  /// The id binding input and suggestion list: "list_" + the name with
  /// control characters, blanks, quotes, "<", ">", "=", "`" and bytes above
  /// 126 written as "=" and two hexadecimal digits. Input ids are the bare
  /// names, so the list id never collides with one of them.
  std::string ListId() const;

  std::string Value;
  std::vector<std::string> Suggestions;
};

/// A group of check boxes, each posting Name + "." + its value = "t".
class TCheckboxHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
  void AddItem(const std::string& caption, const std::string& value, bool checked);

  std::vector<std::string> Items;
  std::vector<std::string> CheckedValues;
};

/// A password input in the row layout.
class TPasswordHtmlFormField : public TBasicHtmlFormField {
 public:
  TPasswordHtmlFormField(std::string caption, std::string name, std::string description, std::string value);
  void GetHtml(std::string& html) override;

  std::string Value;
};

/// A row of ready HTML (the caption), after an optional description.
class TSingleColumnHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
};

/// An h3 heading inside a form.
class TSubHeaderHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
};

/// FieldCount drop-down slots of the same choices, posting Name + "." +
/// slot number (1-based). The choice and selection lists stay the caller's
/// and must outlive the field.
class TMulitFieldSelectHtmlFormField : public TBasicHtmlFormField {
 public:
  TMulitFieldSelectHtmlFormField(std::string caption, std::string name, std::string description,
                                 const std::vector<std::string>& choices,
                                 const std::vector<std::string>& selectedValues);
  void GetHtml(std::string& html) override;
  void SetFieldCount(std::int32_t value) { FieldCount = value; }
  void SetColumnsPerRow(std::int32_t value) { ColumnsPerRow = value; }

  std::int32_t ColumnsPerRow = 2;
  std::int32_t FieldCount = 8;
  const std::vector<std::string>* Choices;
  const std::vector<std::string>* SelectedValues;
};

/// A text area.
class TMultiLineHtmlFormField : public TBasicHtmlFormField {
 public:
  TMultiLineHtmlFormField(std::string caption, std::string name, std::string description, std::string value);
  void GetHtml(std::string& html) override;
  void SetRows(std::int32_t value) { Rows = value; }

  std::int32_t Rows = 5;
  std::string Value;
};

/// A file input; its form needs the encoding type "multipart/form-data".
class TFileUploadHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
};

/// A row showing caller-made HTML as the field's value; nothing escaped.
class TCustomHtmlFormField : public TBasicHtmlFormField {
 public:
  explicit TCustomHtmlFormField(std::string html);
  void GetHtml(std::string& html) override;

  std::string Html;
};

// ---------------------------------------------------------------------------
// Composite fields

/// Which result columns a list shows, where and how often: one position
/// select per caption=key line of FieldList (Name + ".displayfields." + key)
/// and one count select per key of MultiplicityList (Name + ".fieldmulti." +
/// key). The lists stay the caller's and must outlive the field.
class TDisplayFieldsCheckedHtmlFormField : public TBasicHtmlFormField {
 public:
  TDisplayFieldsCheckedHtmlFormField(std::string caption, std::string name, std::string description,
                                     const std::vector<std::string>& fieldList,
                                     const std::vector<std::string>& currentSettings,
                                     const std::vector<std::string>& requiredKeys,
                                     const std::vector<std::string>& multiplicityList);
  void GetHtml(std::string& html) override;
  void SetShowCaption(const std::string& value) { ShowCaption = value; }
  void SetHideCaption(const std::string& value) { HideCaption = value; }

  std::string ShowCaption;
  const std::vector<std::string>* FieldList;
  std::string HideCaption;
  const std::vector<std::string>* CurrentSettings;
  const std::vector<std::string>* RequiredKeys;
  const std::vector<std::string>* MultiplicityList;
};

/// A property select (Name + ".tag"), a value (".val") and a fuzzy
/// percentage (".per": -1, or 95 down to 5). The property list stays the
/// caller's.
class TPropertyListWithEditAndPercentageHtmlFormField : public TBasicHtmlFormField {
 public:
  TPropertyListWithEditAndPercentageHtmlFormField(std::string caption, std::string name,
                                                  std::string description,
                                                  const std::vector<std::string>& properties,
                                                  std::string editValue);
  void GetHtml(std::string& html) override;
  void SetNoPercentageCaption(const std::string& value) { NoPercentageCaption = value; }
  void SetSelectedPercentage(std::int32_t value) { SelectedPercentage = value; }
  void SetSelectedProperty(const std::string& value) { SelectedProperty = value; }

  std::string NoPercentageCaption;
  std::int32_t SelectedPercentage = -1;
  std::string SelectedProperty;
  std::string EditValue;
  const std::vector<std::string>* Properties;
};

/// A property select (Name + ".tag"), a value (".val") and a comparison
/// operator (".co"). The property list stays the caller's.
class TPropertyListWithEditAndComparisonOperatorHtmlFormField : public TBasicHtmlFormField {
 public:
  TPropertyListWithEditAndComparisonOperatorHtmlFormField(std::string caption, std::string name,
                                                          std::string description,
                                                          const std::vector<std::string>& properties,
                                                          std::string editValue);
  void GetHtml(std::string& html) override;
  void SetSelectedOperator(const std::string& value) { SelectedOperator = value; }
  void SetSelectedProperty(const std::string& value) { SelectedProperty = value; }

  std::string SelectedOperator;
  std::string SelectedProperty;
  std::string EditValue;
  const std::vector<std::string>* Properties;
};

/// One box of a grouped check-box field.
class TMuiltCheckboxItem {
 public:
  TMuiltCheckboxItem(std::string caption, std::string name, bool checked, std::string hint);

  std::string Caption;
  std::string Name;
  bool Checked;
  std::string Hint;
};

/// Check boxes under group legends, ColumnCount per table row; each box
/// posts its own name = "t".
class TGroupedMultiCheckboxHtmlFormField : public TBasicHtmlFormField {
 public:
  using TBasicHtmlFormField::TBasicHtmlFormField;
  void GetHtml(std::string& html) override;
  void SetColumnCount(std::int32_t value) { ColumnCount = value; }
  /// Adds the box to the group of that caption (letter case ignored),
  /// making the group at the end when it is new.
  void AddItem(const std::string& caption, const std::string& name, const std::string& group, bool checked,
               const std::string& hint);

  struct TGroup {
    std::string Caption;
    std::vector<std::unique_ptr<TMuiltCheckboxItem>> Items;
  };

  std::int32_t ColumnCount = 1;
  std::vector<TGroup> Groups;
};

/// The common part of the person-name inputs: the pattern of the parts to
/// show ("{1}" family name ... "{5}" suffix), the value and the captions.
class TCommonDCMPersonNameHtmlFormField : public TBasicHtmlFormField {
 public:
  TCommonDCMPersonNameHtmlFormField(std::string caption, std::string name, std::string description,
                                    std::string value, std::int32_t minGroups);
  /// An empty text is ignored.
  void SetDisplayFormat(const std::string& value);
  void SetShowAllParts(bool value) { ShowAllParts = value; }
  void SetPartCaptions(const std::string& part1, const std::string& part2, const std::string& part3,
                       const std::string& part4, const std::string& part5);
  /// Appends the input of part `part` (1 to 5) of group `group` (from 1);
  /// the base writes nothing.
  virtual void GetPartHtml(std::string& html, int part, const std::string& component, int partsPerRow,
                           int group);

  std::string DisplayFormat = "{1}, {2}, {3}, {4}, {5}";
  bool ShowAllParts = true;
  std::string Value;
  std::int32_t MinGroups;
  std::string PartCaptions[5] = {"Family name", "Give name", "Middle name", "Prefix", "Suffix"};
};

/// The DICOM person-name input: per component group one row of part inputs
/// posting Name + "." + part code + ":" + group ("N.fn:1"). Rendering
/// raises EHtmlElementException for a pattern holding anything but 1 to 5
/// in braces.
class TDCMPersonNameHtmlFormField : public TCommonDCMPersonNameHtmlFormField {
 public:
  using TCommonDCMPersonNameHtmlFormField::TCommonDCMPersonNameHtmlFormField;
  void GetHtml(std::string& html) override;
  void GetPartHtml(std::string& html, int part, const std::string& component, int partsPerRow,
                   int group) override;
};

/// The DICOM age input: a number (Name + ".num") and a unit (".ran": Y, M,
/// W or D).
class TAgeHtmlFormField : public TBasicHtmlFormField {
 public:
  TAgeHtmlFormField(std::string caption, std::string name, std::string description, std::string value);
  void GetHtml(std::string& html) override;

  std::string Value;
  std::vector<std::string> Units = {"Y=Years", "M=Months", "W=Weeks", "D=Days"};
  std::string Number;
  std::int32_t UnitIndex = 0;
};

/// A value=caption line split at its first "="; a line without one is all
/// caption.
void SplitValueCaption(const std::string& line, std::string& value, std::string& caption);
