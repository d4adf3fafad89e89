// Editing a few attributes of a stored study or series: the form, the
// confirmation of what changed, and the change of the row and of every
// instance file, each replaced whole together with its row's size and
// digest (the replaced files go to the store's DELETE folder). UIDs never
// change. The change is whole or none: every value is checked before the
// row is written, and a file that does not take it puts the files already
// rewritten and the row back. The edit is recorded before its row is
// written, so that a start after a kill finishes it (SeriesChange).
#include <algorithm>
#include <exception>

#include "archive/DatasetDBMap.h"
#include "archive/InstanceFileRewrite.h"
#include "archive/RetrieveFileList.h"
#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "host/TempFolder.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

namespace {

constexpr const char* kLogTag = "[PacsHtmlObject] ";

enum class TKind { kText, kDate, kTime };

struct TAttribute {
  std::uint32_t Tag;
  const char* OldParam;
  TKind Kind;
};

const TAttribute kStudyDateAttr{tags::StudyDate, "oldstudydate", TKind::kDate};
const TAttribute kStudyTimeAttr{tags::StudyTime, "oldstudytime", TKind::kTime};
const TAttribute kStudyIDAttr{tags::StudyID, "oldstudyid", TKind::kText};
const TAttribute kAccessionAttr{tags::AccessionNumber, "oldaccessionnum", TKind::kText};
const TAttribute kRefPhysAttr{tags::ReferringPhysicianName, "oldrefphys", TKind::kText};
const TAttribute kStudyDescAttr{tags::StudyDescription, "oldstudydesc", TKind::kText};
const TAttribute kSeriesDateAttr{tags::SeriesDate, "oldseriesdate", TKind::kDate};
const TAttribute kSeriesTimeAttr{tags::SeriesTime, "oldseriestime", TKind::kTime};
const TAttribute kSeriesDescAttr{tags::SeriesDescription, "oldseriesdesc", TKind::kText};
const TAttribute kProtocolAttr{tags::ProtocolName, "oldprotname", TKind::kText};
const TAttribute kBodyPartAttr{tags::BodyPartExamined, "oldbodypart", TKind::kText};
const TAttribute kPatientPositionAttr{tags::PatientPosition, "oldpatpos", TKind::kText};

// What tells the study family from the series family.
struct TFamily {
  const char* Table;
  const char* KeyColumn;
  const char* KeyParam;
  std::uint32_t KeyTag;
  const char* Word;  // in command names and warnings
  const char* Title;
  const char* Question;
  const char* NothingChanged;
  const char* Succeeded;
  const char* Failed;
  const TAttribute* DateAttr;
  const TAttribute* TimeAttr;
  const TAttribute* DescAttr;
  // The attribute whose new value names the item in the message.
  const TAttribute* NameAttr;
  std::vector<const TAttribute*> FormOrder;
  std::vector<const TAttribute*> CompareOrder;
  std::vector<const TAttribute*> FileOrder;
};

const TFamily& Family(bool study) {
  static const TFamily kStudy{
      "STUDY",
      "dcm20000D",
      "studuid",
      0x0020000D,
      "Study",
      "Edit Study",
      "Should the changes for study <b>%s</b> from <b>%s %s</b> been saved?",
      "Nothing has changed for study <b>%s</b> from <b>%s %s</b>.",
      "Study \"%s\" from \"%s %s\" successfully edited.",
      "Failed to edit study \"%s\" from \"%s %s\".",
      &kStudyDateAttr,
      &kStudyTimeAttr,
      &kStudyDescAttr,
      &kStudyIDAttr,
      {&kStudyDateAttr, &kStudyTimeAttr, &kStudyIDAttr, &kAccessionAttr, &kRefPhysAttr, &kStudyDescAttr},
      {&kStudyIDAttr, &kAccessionAttr, &kStudyDescAttr, &kStudyDateAttr, &kRefPhysAttr, &kStudyTimeAttr},
      {&kStudyIDAttr, &kAccessionAttr, &kStudyDescAttr, &kStudyDateAttr, &kStudyTimeAttr, &kRefPhysAttr},
  };
  static const TFamily kSeries{
      "DICOMSERIES",
      "dcm20000E",
      "seruid",
      0x0020000E,
      "Series",
      "Edit Series",
      "Should the changes for serires <b>%s</b> from <b>%s %s</b> been saved?",
      "Nothing has changed for series <b>%s</b> from <b>%s %s</b>.",
      "Series \"%s\" from \"%s %s\" successfully edited.",
      "Failed to edit series \"%s\" from \"%s %s\".",
      &kSeriesDateAttr,
      &kSeriesTimeAttr,
      &kSeriesDescAttr,
      &kSeriesDescAttr,
      {&kSeriesDateAttr, &kSeriesTimeAttr, &kSeriesDescAttr, &kProtocolAttr, &kBodyPartAttr,
       &kPatientPositionAttr},
      {&kPatientPositionAttr, &kBodyPartAttr, &kSeriesDescAttr, &kSeriesDateAttr, &kSeriesTimeAttr,
       &kProtocolAttr},
      {&kPatientPositionAttr, &kBodyPartAttr, &kSeriesDescAttr, &kSeriesDateAttr, &kSeriesTimeAttr,
       &kProtocolAttr},
  };
  return study ? kStudy : kSeries;
}

std::string ColumnOf(const TAttribute& a) {
  // The archive columns are "dcm" and the tag text without its first two
  // digits ("dcm080020", "dcm08103E").
  return "dcm" + TagToTagText(a.Tag).substr(2);
}

std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

// What the save answers after its failure line.
constexpr const char* kTooLongText =
    "The value of %s is longer than its attribute allows (at most %s characters). Nothing has changed.";
constexpr const char* kBadFormText =
    "The value of %s does not have the form its attribute allows. Nothing has changed.";
constexpr const char* kNotRecordedText =
    "The edit could not be recorded before it began. Nothing has changed.";
constexpr const char* kRowRefusedText = "The database refused the change. Nothing has changed.";
constexpr const char* kFileFailedText = "An instance file could not be rewritten. Nothing has changed.";
constexpr const char* kGoneText = "It is no longer stored. Nothing has changed.";
constexpr const char* kNotUndoneText =
    "An instance file could not be rewritten, and the change could not be undone everywhere; see the log.";

// A value given for an attribute; dates and times converted.
struct TValue {
  const TAttribute* Attr;
  std::string Text;
  double DateTime = 0.0;
};

// The values as an edit record holds them, dates and times as DICOM text.
std::vector<TSeriesChange::TEditValue> EditValues(const std::vector<TValue>& values) {
  std::vector<TSeriesChange::TEditValue> edit;
  for (const TValue& v : values) {
    if (v.Attr->Kind == TKind::kText)
      edit.push_back({v.Attr->Tag, v.Text});
    else if (v.Attr->Kind == TKind::kDate)
      edit.push_back({v.Attr->Tag, TDateTimeDataElement::EncodeDate(v.DateTime)});
    else
      edit.push_back({v.Attr->Tag, TDateTimeDataElement::EncodeTime(v.DateTime)});
  }
  return edit;
}

enum class TMisfit { kNone, kTooLong, kForm };

struct TValueCheck {
  TMisfit Misfit = TMisfit::kNone;
  std::size_t Limit = 0;  // characters, for kTooLong
};

// Checks a text value of an edit against its VR and its row column
// (`columnSize` characters, 0 for none). The edit sets one value, so a
// backslash, which would make it several, is refused like any control
// character. Lengths count characters, as the database's text columns do;
// a person name's limit holds for each of its component groups.
TValueCheck CheckTextValue(std::string_view text, TValueRep vr, std::size_t columnSize) {
  if (!platform::IsValidUTF8(text)) return {TMisfit::kForm};
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return {TMisfit::kForm};
  if (vr == VR_CS &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _") != std::string_view::npos)
    return {TMisfit::kForm};
  std::vector<std::string_view> parts{text};
  if (vr == VR_PN) {
    parts.clear();
    for (std::size_t from = 0;;) {
      const std::size_t to = text.find('=', from);
      parts.push_back(text.substr(from, to == std::string_view::npos ? to : to - from));
      if (to == std::string_view::npos) break;
      from = to + 1;
    }
    if (parts.size() > 3) return {TMisfit::kForm};
    for (const std::string_view group : parts)
      if (std::count(group.begin(), group.end(), '^') > 4) return {TMisfit::kForm};
  }
  const std::int32_t vrLimit =
      static_cast<std::size_t>(vr) < ValueRepMaxLengths.size() ? ValueRepMaxLengths[vr] : 0;
  for (const std::string_view part : parts) {
    if (vrLimit > 0 && platform::CountUTF8Characters(part) > static_cast<std::size_t>(vrLimit))
      return {TMisfit::kTooLong, static_cast<std::size_t>(vrLimit)};
  }
  if (columnSize > 0 && platform::CountUTF8Characters(text) > columnSize)
    return {TMisfit::kTooLong, columnSize};
  return {};
}

// Copies a kept column value (text or date and time) back into a row.
void CopyValue(const TRepDataItem& from, TRepDataItem& to) {
  if (!from.IsSet())
    to.Clear();
  else if (from.Kind() == ftDateTime)
    to.SetAsDateTime(from.GetAsDateTime());
  else
    to.SetAsString(from.GetAsString());
}

}  // namespace

void TPacsHtmlObject::ShowEditStudy() { ShowEdit(true); }
void TPacsHtmlObject::AskEditStudy() { AskEdit(true); }
void TPacsHtmlObject::RealEditStudy() { RealEdit(true); }
void TPacsHtmlObject::ShowEditSeries() { ShowEdit(false); }
void TPacsHtmlObject::AskEditSeries() { AskEdit(false); }
void TPacsHtmlObject::RealEditSeries() { RealEdit(false); }

// ---------------------------------------------------------------------------
// Form

void TPacsHtmlObject::ShowEdit(bool study) {
  const TFamily& f = Family(study);
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  try {
    const std::string uid = Param(f.KeyParam);
    std::unique_ptr<TRepDataset> row = Request().DB->SelectFirstByField(f.Table, f.KeyColumn, uid);
    if (row) {
      TRISForm form;
      form.SetAction(study ? "askeditstudy" : "askeditseries");
      form.SetTitle(T(f.Title));
      form.SetSubmitCaption(T("Save"));
      form.AddFieldSet(std::make_unique<THtmlFieldSet>());
      form.AddHidden(f.KeyParam, uid);
      for (const TAttribute* a : f.FormOrder) {
        std::string value;
        if (TRepDataItem* item = row->FindItem(ColumnOf(*a)); item && item->IsSet()) {
          if (a->Kind == TKind::kDate)
            value = DateToStrBySettings(item->GetAsDateTime(), Session->FormatSettings);
          else if (a->Kind == TKind::kTime)
            value = TimeToStrBySettings(item->GetAsDateTime(), Session->FormatSettings);
          else
            value = item->GetAsString();
        }
        form.AddHidden(a->OldParam, value);
        const std::string name = TagToTagText(a->Tag);
        const std::string caption = EscapeHtml(T(DataDictionary().GetName(a->Tag)));
        if (a->Tag == tags::ReferringPhysicianName) {
          int groups = 1;
          try {
            groups = std::max(1, std::stoi(Setting("global.personnamecount")));
          } catch (const std::exception&) {
            groups = 1;
          }
          auto field = std::make_unique<TDCMPersonNameHtmlFormField>(caption, name, "", value, groups);
          field->SetDisplayFormat(Setting("global.personname"));
          field->SetPartCaptions(T("Family name"), T("Given name"), T("Middle name"), T("Prefix"),
                                 T("Suffix"));
          form.AddField(std::move(field));
        } else {
          form.AddField(std::make_unique<TSingleHtmlFormField>(caption, name, "", value));
        }
      }
      form.GetHtml(html);
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

// ---------------------------------------------------------------------------
// Confirmation

void TPacsHtmlObject::AskEdit(bool study) {
  const TFamily& f = Family(study);
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  try {
    const std::string uid = Param(f.KeyParam);
    std::vector<std::pair<std::string, std::string>> changes;
    for (const TAttribute* a : f.CompareOrder) {
      const std::string name = TagToTagText(a->Tag);
      std::string value;
      if (a->Tag == tags::ReferringPhysicianName) {
        // Name groups until the first empty one, joined by "=".
        for (int n = 1;; ++n) {
          const std::string g = std::to_string(n);
          const std::string group =
              BuildPersonName(Param(name + ".fn:" + g), Param(name + ".gn:" + g), Param(name + ".mn:" + g),
                              Param(name + ".pr:" + g), Param(name + ".su:" + g));
          if (group.empty()) break;
          if (n > 1) value += "=";
          value += group;
        }
      } else {
        value = Param(name);
      }
      if (!value.empty() && value != Param(a->OldParam)) changes.emplace_back(name, value);
    }
    const std::string oldDesc = Param(f.DescAttr->OldParam);
    const std::string oldDate = Param(f.DateAttr->OldParam);
    const std::string oldTime = Param(f.TimeAttr->OldParam);
    const std::string title = T(f.Title);
    const std::string no = Request().BaseURL + "pacs?" + EscapeHtml(Param("backurl"));
    if (!changes.empty()) {
      std::string yes = Request().BaseURL + "pacs/realedit" + (study ? "study" : "series") + "?" +
                        f.KeyParam + "=" + Enc(uid) + "&amp;" + f.DateAttr->OldParam + "=" + Enc(oldDate) +
                        "&amp;" + f.TimeAttr->OldParam + "=" + Enc(oldTime) + "&amp;" + f.DescAttr->OldParam +
                        "=" + Enc(oldDesc);
      for (const auto& [name, value] : changes) yes += "&amp;" + name + "=" + Enc(value);
      yes += "&amp;token=" + ConfirmToken();
      const std::string question = platform::FormatPercentS(
          T(f.Question), {EscapeHtml(oldDesc), EscapeHtml(oldDate), EscapeHtml(oldTime)});
      html = GetConfirmBoxHtml(question, yes, no, title, Language);
    } else {
      html = GetAlertBoxHtml(
          platform::FormatPercentS(T(f.NothingChanged),
                                   {EscapeHtml(oldDesc), EscapeHtml(oldDate), EscapeHtml(oldTime)}),
          no, title, T("OK"), 1);
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

// ---------------------------------------------------------------------------
// Save

void TPacsHtmlObject::RealEdit(bool study) {
  const TFamily& f = Family(study);
  const std::string uid = Param(f.KeyParam);
  const std::string oldDesc = Param(f.DescAttr->OldParam);
  const std::string oldDate = Param(f.DateAttr->OldParam);
  const std::string oldTime = Param(f.TimeAttr->OldParam);
  std::vector<TValue> values;
  for (const TAttribute* a : f.FileOrder) {
    const std::string text = Param(TagToTagText(a->Tag));
    if (!text.empty()) values.push_back({a, text});
  }
  std::string name = oldDesc;
  for (const TValue& v : values)
    if (v.Attr == f.NameAttr) name = v.Text;
  // The answer: the page's failure or success line, then why it failed.
  auto finish = [&](bool ok, const std::string& reason) {
    std::string message = platform::FormatPercentS(T(ok ? f.Succeeded : f.Failed), {name, oldDate, oldTime});
    if (!reason.empty()) message += " " + reason;
    Answer().Kind = 2;
    Answer().RedirectURL = PacsResultRedirect(Request().BaseURL, Param("backurl"), message);
  };

  if (uid.empty() || !MayChangeSeries(f.KeyTag, uid, {})) {
    GlobalLog().Warning(std::string(kLogTag) + "Refused to edit data the access rules hide from user " +
                        Session->UserID + ".");
    finish(false, "");
    return;
  }
  TDBInterface& db = *Request().DB;
  // One writer per study: the study is held against the storing path and
  // against every other command that rewrites, moves or deletes it (the
  // other edits, moves and deletes hold it too) from before its row is read
  // until the last file is rewritten or put back. Without it two edits
  // rewrite the files one by one in turn and each ends with some of them,
  // and a move copies files half edited. A series is held by its study; its
  // row is read again under the hold, as a move may have taken it meanwhile.
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField(f.Table, f.KeyColumn, uid);
  TSharedKeys::TAlone held;
  if (study) {
    held = db.HoldAgainstStores({StudyHoldKey(uid)});
    row = db.SelectFirstByField(f.Table, f.KeyColumn, uid);
  } else if (row) {
    const TRepDataItem* studyItem = row->FindItem("dcm20000D");
    if (studyItem != nullptr && studyItem->IsSet()) {
      held = db.HoldAgainstStores({StudyHoldKey(studyItem->GetAsString())});
      row = db.SelectFirstByField(f.Table, f.KeyColumn, uid);
    }
  }

  // Every value is checked before anything changes: one that does not fit
  // its attribute (or its column) would leave the row refused and the files
  // changed, or be cut in one place and not in the other.
  for (TValue& v : values) {
    const std::string field = "\"" + T(DataDictionary().GetName(v.Attr->Tag)) + "\"";
    TValueCheck check;
    if (v.Attr->Kind == TKind::kText) {
      TRepDataItem* item = row ? row->FindItem(ColumnOf(*v.Attr)) : nullptr;
      check = CheckTextValue(v.Text, DataDictionary().GetValueRep(v.Attr->Tag),
                             item != nullptr ? TextColumnLength(*item) : 0);
    } else {
      try {
        v.DateTime = v.Attr->Kind == TKind::kDate ? StrToDateBySettings(v.Text, Session->FormatSettings)
                                                  : StrToTimeBySettings(v.Text, Session->FormatSettings);
      } catch (const std::exception&) {
        check.Misfit = TMisfit::kForm;
      }
    }
    if (check.Misfit == TMisfit::kTooLong) {
      finish(false, platform::FormatPercentS(T(kTooLongText), {field, std::to_string(check.Limit)}));
      return;
    }
    if (check.Misfit == TMisfit::kForm) {
      finish(false, platform::FormatPercentS(T(kBadFormText), {field}));
      return;
    }
  }

  // Recorded before anything changes, so that a start after a kill finishes
  // an edit whose row was written, whatever files it rewrote by then.
  const std::vector<TSeriesChange::TEditValue> editValues = EditValues(values);
  TSeriesChangeRecord record;
  if (row) {
    TSeriesChange change;
    change.kind = TSeriesChange::TKind::kEdit;
    change.editsStudy = study;
    change.values = editValues;
    if (study) {
      change.studyUid = uid;
      // The files rewritten are those of the series the user may see.
      if (!Session->HasRight("pacs_fullread")) {
        if (std::unique_ptr<TDatasetList> visible = SelectSeriesByKey(f.KeyTag, uid)) {
          for (int i = 0; i < visible->GetCount(); ++i) {
            const std::string seriesUid(
                platform::Trim(FirstValue(visible->GetItem(i).FindElement(tags::SeriesInstanceUID))));
            if (!seriesUid.empty()) change.series.push_back({seriesUid, {}, {}, {}});
          }
        }
      }
    } else {
      if (TRepDataItem* item = row->FindItem("dcm20000D"); item && item->IsSet())
        change.studyUid = item->GetAsString();
      change.series.push_back({uid, {}, {}, {}});
    }
    if (!record.Begin(Request().StorageControler, change)) {
      GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word +
                          " - Unable to record the edit before it begins; nothing was changed. UID: " +
                          platform::LogSafeText(uid));
      finish(false, T(kNotRecordedText));
      return;
    }
  }

  // The row first, keeping what its changed columns held: should a file
  // not take the change, the files already rewritten and the row go back.
  std::vector<std::unique_ptr<TRepDataItem>> oldColumns;
  if (row) {
    for (const TValue& v : values) {
      TRepDataItem* item = row->FindItem(ColumnOf(*v.Attr));
      if (!item) continue;
      oldColumns.push_back(item->Clone());
      if (v.Attr->Kind == TKind::kText)
        item->SetAsString(v.Text);
      else
        item->SetAsDateTime(v.DateTime);
    }
    // not an order or patient table: a family's table is STUDY or DICOMSERIES
    if (!db.UpdateDataset(f.Table, *row)) {
      GlobalLog().Warning(
          std::string(kLogTag) + "RealEdit" + f.Word +
          " - Failed to update the row; no file is rewritten. UID: " + platform::LogSafeText(uid));
      record.Done();
      finish(false, T(kRowRefusedText));
      return;
    }
  }

  struct TRewritten {
    std::string SeriesUid;
    std::string SopInstanceUid;
    std::string Copy;  // the old bytes
  };
  std::vector<TRewritten> rewritten;
  TTempFolderGuard copies(GetTempFolder(false));
  bool filesOk = true;
  try {
    // Every file the session may see, in pages; each is read, changed and
    // replaced on its own.
    TDicomDataset keys;
    FindOrAdd(keys, f.KeyTag)->AddString(uid);
    TRetrieveFileList files(db, keys, study ? qrlStudy : qrlSeries, Session->PacsAccessRules,
                            Session->HasRight("pacs_fullread"), ListPageRows);
    while (filesOk) {
      std::unique_ptr<TBaseDataList> page = files.NextPage();
      if (!page) break;
      for (int i = 0; i < page->GetCount() && filesOk; ++i) {
        const std::string url = page->GetItem(i).GetItem(0).GetAsString();
        const std::string seriesUid = page->GetItem(i).GetItem(4).GetAsString();
        const std::string sopInstanceUid = page->GetItem(i).GetItem(5).GetAsString();
        std::unique_ptr<TStream> file =
            Request().StorageControler ? Request().StorageControler->OpenFile(url) : nullptr;
        if (!file) {
          GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word +
                              " - Failed to load data. URL: " + url);
          filesOk = false;
          break;
        }
        TFileDicomDataset dataset;
        dataset.LoadFileFromStream(*file);
        const std::string copy = copies.Path() + std::to_string(rewritten.size()) + ".dcm";
        {
          TFileStream out(copy, TFileMode::Create);
          out.CopyFrom(*file, TStream::kWholeStream);
        }
        file.reset();
        ApplyEditValues(dataset, editValues);
        THugeStream image;
        dataset.SaveFileToStream(image);
        image.SetPosition(0);
        if (!ReplaceInstanceFile(db, *Request().StorageControler, seriesUid, sopInstanceUid, image)) {
          GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word +
                              " - Failed to rewrite a file. URL: " + url);
          filesOk = false;
          break;
        }
        rewritten.push_back({seriesUid, sopInstanceUid, copy});
      }
    }
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word +
                        " - Failed to rewrite the files. Message: " + e.what());
    filesOk = false;
  }
  if (filesOk && !row && rewritten.empty()) {
    // Deleted or moved away, maybe while this edit waited for the study:
    // there was nothing to edit, which is no success.
    GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word +
                        " - Found nothing to edit; it was moved or deleted. UID: " + uid);
    finish(false, T(kGoneText));
    return;
  }
  if (filesOk) {
    record.Done();
    if (row) RecordPacsAccess("", study ? std::string() : uid, atWrite);
    finish(true, "");
    return;
  }

  // Back to the old state: the rewritten files from their copies, then the
  // changed columns of the row as it is now.
  bool undone = true;
  for (auto it = rewritten.rbegin(); it != rewritten.rend(); ++it) {
    try {
      // An instance whose row went (its series deleted or moved by a writer
      // that does not hold the study) has no file here to put back.
      if (!db.RecordExists("DICOMINSTAN", {"dcm20000E", "dcm080018"}, {it->SeriesUid, it->SopInstanceUid}))
        continue;
      TFileStream old(it->Copy, TFileMode::OpenRead);
      if (ReplaceInstanceFile(db, *Request().StorageControler, it->SeriesUid, it->SopInstanceUid, old))
        continue;
    } catch (const std::exception& e) {
      GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word + " - " + e.what());
    }
    undone = false;
    GlobalLog().Error(std::string(kLogTag) + "RealEdit" + f.Word +
                      " - Failed to put back the old file of an edit that did not end. SOPInstanceUID: " +
                      it->SopInstanceUid);
  }
  if (!oldColumns.empty()) {
    bool rowBack = false;
    try {
      if (std::unique_ptr<TRepDataset> now = db.SelectFirstByField(f.Table, f.KeyColumn, uid)) {
        for (const auto& old : oldColumns)
          if (TRepDataItem* item = now->FindItem(old->Name())) CopyValue(*old, *item);
        // not an order or patient table: a family's table is STUDY or DICOMSERIES
        rowBack = db.UpdateDataset(f.Table, *now);
      } else {
        // Gone with its study: no row holds the values any more.
        rowBack = true;
      }
    } catch (const std::exception& e) {
      GlobalLog().Warning(std::string(kLogTag) + "RealEdit" + f.Word + " - " + e.what());
    }
    if (!rowBack) {
      undone = false;
      GlobalLog().Error(std::string(kLogTag) + "RealEdit" + f.Word +
                        " - Failed to put back the row of an edit that did not end. UID: " + uid);
    }
  }
  // Put back whole, the record goes. Otherwise it stays for the next start:
  // a row still new there has the files made to match it.
  if (undone) record.Done();
  finish(false, T(undone ? kFileFailedText : kNotUndoneText));
}
