#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/TagUtils.h"
#include "platform/Exception.h"
#include "platform/FormatSettings.h"
#include "web/framework/WebPage.h"

class TDataElement;
class TDatasetList;
class TDicomDataset;

/// Building the search form failed; the message is "Exception in
/// TBasicQueryHtmlObject.GetSearchForm. Message: " and the cause's message.
VR_DECLARE_EXCEPTION(EBasicQueryHtml, Exception);

/// The base of every page that searches DICOM-shaped records and lists the
/// hits (the PACS query page, the RIS pages, the patient portal, the tool
/// pages). It adds no page logic: it holds the search-field list and the
/// entered values, and offers the shared steps a page calls from its
/// commands: the search form, tag lists from the user settings, the query
/// dataset with the wildcard rules, display texts, one-line result headers
/// and the grouping of results by patient or study.
///
/// Settings, language and format settings come from the session alone (an
/// absent session reads as empty settings and default formats); nothing
/// here reads the database. A page object serves one request on one
/// thread, so nothing here is locked.
class TBasicQueryHtmlObject : public TWebPage {
 public:
  explicit TBasicQueryHtmlObject(TDynamicHtmlObject* parent);
  ~TBasicQueryHtmlObject() override;

  /// The text a result header shows for a tag's non-empty display text;
  /// the base answers `text` unchanged. Pages override it to turn coded
  /// values into words and to add units. `text` is already HTML-escaped,
  /// and so must be what an override answers.
  virtual std::string GetValueDisplayText(std::uint32_t tag, const std::string& text);

  /// The search form's HTML: a field per entry of SearchFields, by the
  /// tag's VR (age, person name, the Patient's Sex select, else a one-line
  /// input), valued from QueryValues; `hiddenFields` lines "name=value"
  /// become hidden inputs in order. `errorText` is markup shown in the
  /// form's error box (FillQueryDataset escapes what it puts there).
  /// Raises EBasicQueryHtml on any failure.
  std::string GetSearchForm(const std::string& action, const std::string& errorText,
                            const std::vector<std::string>* hiddenFields = nullptr);

  /// Appends the values of the settings `module` + ".searchfields.1" to
  /// ".8" that are neither empty nor "hidden", in slot order, each tag once.
  void LoadSearchFields(const std::string& module);

  /// What a search page shows in place of a search form without fields (a
  /// form with nothing to fill and a count of none found leaves a new user
  /// nowhere to go): an information box that says so and links the web
  /// settings form `settingsForm` (such as "rispat") that chooses them: the
  /// user's own when the session may set its own ("web_overridedefaults"),
  /// and the defaults for everyone for an administrator; without either
  /// right it says to ask an administrator.
  std::string GetNoSearchFieldsHtml(const std::string& settingsForm);

  /// The head scripts of a result tree of patient blocks
  /// (".detaillistblock"): jQuery, and a click on a block, its fold control
  /// included, that is not on a link or a form control folds or unfolds
  /// the block's studies and turns its control. `collapsed`: the studies
  /// start folded.
  std::string GetResultTreeScript(bool collapsed);

  /// Copies QueryValues into `dataset` (elements added where missing) with
  /// the wildcard rules and the value converter. Error texts are appended
  /// to `errorText` joined by "<br>", with the entered values HTML-escaped;
  /// answers true when `errorText` is empty afterwards. Values still go in
  /// when an error is reported; the caller decides not to query.
  bool FillQueryDataset(TDicomDataset& dataset, std::string& errorText, std::int32_t minChars);

  /// The HTML-escaped display text of value `index` of `element`; empty
  /// for nullptr.
  std::string ElementDisplayText(TDataElement* element, std::int32_t index);

  /// One span per listed tag with a non-empty display text, the last
  /// ending in "." instead of ", "; empty when no tag shows anything.
  std::string GetResultHeader(TDicomDataset& dataset, const TDicomTagArray& tags, bool strong, bool title);

  /// One span with the Patient ID, its issuer and the Other Patient IDs.
  std::string GetPatientIDHeader(TDicomDataset& dataset, bool strong, bool title);
  /// The span of a header with its last ", " before "</span>" turned into
  /// a full stop.
  static std::string EndWithFullStop(std::string header);
  /// Days since 1899-12-30 of a date element plus its time element; false
  /// without a date.
  static bool DateAndTime(const TDicomDataset& dataset, std::uint32_t dateTag, std::uint32_t timeTag,
                          double& value);

  /// Replaces `tags` by the settings "pacs." + `listName` + ..., ordered by
  /// key as text (".10" before ".2"); a value that is no tag text gives 0.
  void LoadTagList(TDicomTagArray& tags, const std::string& listName);

  /// Adds empty return keys for the tags of the lists "result" (except
  /// Modalities in Study) and "searchfields" that the dataset lacks. With
  /// `restricted` the "result" tags are limited to those of the RIS
  /// patient record and the General Study module.
  void AddResultFields(TDicomDataset& dataset, bool restricted);

  /// Moves every result of the first result's patient (server patient ID
  /// (7111,0020) and Patient's Name) from `source` to the end of `target`,
  /// in order, and adds their modalities to `modalities` once each. The
  /// datasets move by ownership. Nothing happens for an empty source.
  ///
  /// The first call on a list groups it whole in one stable pass and
  /// leaves it in group order; the following calls on the same list hand
  /// out the next group without walking the rest. The groups handed out
  /// are those of a walk over the original list.
  void ExtractPatientGroup(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities);

  /// The results of one patient and their modalities.
  struct TPatientGroup {
    std::unique_ptr<TDatasetList> Results;
    std::vector<std::string> Modalities;
  };
  /// Empties `source` into its patient groups, in the order
  /// ExtractPatientGroup hands them out. All groups are taken before any
  /// study grouping, as the grouping keeps its pass over one list for the
  /// next call on that list.
  std::vector<TPatientGroup> ExtractPatientGroups(TDatasetList& source);

  /// The same by Study Instance UID. With `stopAtOtherStudy` only the run
  /// of results at the head of `source` that share the first one's study
  /// moves, and the list is not regrouped.
  void ExtractStudyGroup(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities,
                         bool stopAtOtherStudy);

  /// Tag texts of the search fields, in form order ("00100010").
  std::vector<std::string> SearchFields;
  /// The entered values as "tag text=value" lines; filled by the page.
  std::vector<std::string> QueryValues;

 private:
  enum class TGroupKey { kPatient, kStudy };

  /// What a grouping call left in a list: the list (checked by address,
  /// count and first and last dataset, so that a list changed meanwhile is
  /// grouped anew) and the lengths of its groups still to hand out, stored
  /// last group first so that taking the head group is a pop_back.
  struct TGroupingState {
    const TDatasetList* List = nullptr;
    TGroupKey Key = TGroupKey::kPatient;
    int Count = 0;
    const TDicomDataset* Head = nullptr;
    const TDicomDataset* Tail = nullptr;
    std::vector<int> Lengths;
  };

  /// Moves the head group of `source`, grouping the list first unless the
  /// last call on it left it grouped by the same key.
  void ExtractGroup(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities,
                    TGroupKey key);
  TGroupingState* FindGrouping(const TDatasetList& source, TGroupKey key);
  /// Puts `source` into group order in one stable pass.
  static TGroupingState Regroup(TDatasetList& source, TGroupKey key);
  static std::string GroupKeyOf(const TDicomDataset& dataset, TGroupKey key);
  /// "<span ...>" with the translated attribute name and the text,
  /// ending in ", </span>".
  void AppendSpan(std::string& html, const std::string& name, const std::string& text, bool title) const;
  /// The value of a user setting of the session; empty without a session.
  std::string Setting(const std::string& key) const;
  /// The session's format settings; the defaults without a session.
  const TFormatSettings& Format() const;
  std::string Translate(const std::string& text) const;

  /// One entry per list being handed out (a page groups a result list by
  /// patient and each patient's list by study at the same time).
  std::vector<TGroupingState> groupings_;
};
