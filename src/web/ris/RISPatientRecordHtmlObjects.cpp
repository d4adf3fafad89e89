// The visit and service episode pages: the records that hang directly
// under a patient.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "archive/OrderStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISPatientHtmlObjects.h"
#include "web/ris/detail/RisOrderSupport.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[RIS] ";
constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr std::string_view kDeleteRight = "ris_delete";
constexpr int kMaxRows = 10000;
constexpr int kMaxEpisodes = 300;

std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

bool IsVisit(const TPatientRecordKind& kind) { return kind.Page == "visit"; }

const TPatientRecordKind kVisitKind{
    "visit",
    "TRISVisitHtmlObject",
    "visit",
    "00380010",
    "dcm380010",
    "00380014_00400031",
    "Visit details for patient %s",
    "Add visit for patient %s",
    "Edit visit for patient %s",
    "Delete visit for patient %s.",
    "requesproced",
    "dcm380010",
    "Unable to delete this visit. The visit is used by one or more requested procedures.",
    "Visit details",
    "Add visit",
    [] { return std::unique_ptr<TDicomDataset>(std::make_unique<TRISVisitDefDataset>()); },
    [](TDBInterface& db) {
      return std::unique_ptr<TSingleDatasetDBMap>(std::make_unique<TVisitDatasetDBMap>(db));
    },
};

const TPatientRecordKind kEpisodeKind{
    "servepis",
    "TRISServieEpisodeHtmlObject",
    "servicepisod",
    "00380060",
    "dcm380060",
    "00380064_00400031",
    "Service episode details for patient %s",
    "Add Service Episode for Patient %s",
    "Edit Service Episode for Patient %s",
    "Delete Service Episode for patient %s.",
    "imagservrequ",
    "dcm380060",
    "Unable to delete this Service Episode. The Service Episode is used by one or more Imaging Service "
    "Requests.",
    "Service Episode details",
    "Add Service Episode",
    [] { return std::unique_ptr<TDicomDataset>(std::make_unique<TRISServiceEpisodeDefDataset>()); },
    [](TDBInterface& db) {
      return std::unique_ptr<TSingleDatasetDBMap>(std::make_unique<TServiceEpisodeDatasetDBMap>(db));
    },
};

}  // namespace

TRISPatientRecordHtmlObject::TRISPatientRecordHtmlObject(TDynamicHtmlObject* parent,
                                                         const TPatientRecordKind& kind)
    : TCommonRisHtmlObject(parent), kind_(kind) {
  Name = std::string(kind.Page);
  TableName = std::string(kind.Table);
  KeyFields = {std::string(kind.KeyParam)};
  ParentKeyFields = {"SERVERPATID"};
}

TRISVisitHtmlObject::TRISVisitHtmlObject(TDynamicHtmlObject* parent)
    : TRISPatientRecordHtmlObject(parent, kVisitKind) {
  RequiredFields = {"00380020"};
  CarriedFields = {"00100020",          "00100021",          "00380014_00400031", "00380014_00400032",
                   "00380014_00400033", "00380064_00400031", "00380064_00400032", "00380064_00400033"};
}

TRISServieEpisodeHtmlObject::TRISServieEpisodeHtmlObject(TDynamicHtmlObject* parent)
    : TRISPatientRecordHtmlObject(parent, kEpisodeKind) {
  RequiredFields = {"00380062"};
  CarriedFields = {"00100020", "00100021", "00380064_00400031", "00380064_00400032", "00380064_00400033"};
}

void TRISPatientRecordHtmlObject::BeforeCommand(const std::string& command) {
  LoadSearchFields(Name);
  TCommonRisHtmlObject::BeforeCommand(command);
}

const TPageCommands* TRISPatientRecordHtmlObject::CommandTable() const {
  using P = TRISPatientRecordHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::FormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::FormCommand>, ""},
      // Saves are form posts: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "insert", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
      {kAnyMethod, "delete", kDeleteRight, RunMember<&P::ConfirmDelete>, ""},
      {kAnyMethod, "realdel", kDeleteRight, RunMember<&P::DeleteRecord>, "", kChanges},
  };
  static constexpr TPageCommands kVisitTable{"TRISVisitHtmlObject", kRows, kReadRight};
  static constexpr TPageCommands kEpisodeTable{"TRISServieEpisodeHtmlObject", kRows, kReadRight};
  return IsVisit(kind_) ? &kVisitTable : &kEpisodeTable;
}

// ---------------------------------------------------------------------------
// Shared steps

std::unique_ptr<TRepDataset> TRISPatientRecordHtmlObject::FindOwnRow(const std::string& keyValue) {
  const std::string serverPatId = Param("SERVERPATID");
  if (keyValue.empty() || serverPatId.empty()) return nullptr;
  return Request().DB->SelectFirst(std::string(kind_.Table), {std::string(kind_.KeyColumn), "SERVERPATID"},
                                   {keyValue, serverPatId});
}

bool TRISPatientRecordHtmlObject::HasDependents(const std::string& keyValue) {
  if (keyValue.empty()) return false;
  std::unique_ptr<TBaseDataList> rows = Request().DB->SelectByField(
      std::string(kind_.DependentTable), std::string(kind_.DependentColumn), keyValue, 1);
  return rows && rows->GetCount() > 0;
}

std::string TRISPatientRecordHtmlObject::DetailsURL() {
  return Request().BaseURL + "ris/" + Name + "/details?" + GetPatientParam();
}

void TRISPatientRecordHtmlObject::RenderBeforeChildren() {
  if (TargetObject != this) return;
  const std::string patient = EscapeHtml(GetPatientParam());
  const std::string menu = EscapeHtml(T("Patients"));
  AddSubMenuItem(menu, "", "", false, {});
  if (CommandName == "add" || CommandName == "edit") {
    AddSubMenuItem(EscapeHtml(T(std::string(kind_.MenuDetails))), "", "details?" + patient, false, {menu});
  } else if (HasSessionRight(kWriteRight)) {
    const std::string back = Param("backurl");
    AddSubMenuItem(EscapeHtml(T(std::string(kind_.MenuAdd))), "",
                   "add?" + patient + (back.empty() ? std::string() : "&amp;backurl=" + Enc(back)), false,
                   {menu});
  }
  AddSubMenuItem(EscapeHtml(T("Patient details")), "", Request().BaseURL + "ris/rispat/details?" + patient,
                 false, {menu});
}

// ---------------------------------------------------------------------------
// List

void TRISPatientRecordHtmlObject::ShowDetails() {
  const std::string serverPatId = Param("SERVERPATID");
  std::string html;
  // An empty key would match every patient's records.
  if (!serverPatId.empty()) {
    const std::string patient = EscapeHtml(GetPatientParam());
    const std::string back = Param("backurl");
    const std::string backParam = back.empty() ? std::string() : "&amp;backurl=" + Enc(back);
    const bool canWrite = HasSessionRight(kWriteRight);
    const bool canDelete = HasSessionRight(kDeleteRight);
    html += "      <h2>" + Title(kind_.ListHeading) + "</h2>\r\n";
    auto block = [&](const std::string& title, const std::string& key, const std::string& description) {
      std::string out = "<div class=\"detaillistblock\">\r\n";
      if (key.empty()) {
        out += "<div class=\"level0\">" + EscapeHtml(T("No valid patient id.")) + "</div>\r\n";
      } else {
        const std::string target =
            std::string(kind_.KeyParam) + "=" + Enc(key) + "&amp;" + patient + backParam;
        out += "<div class=\"level0\">\r\n";
        out += "<a href=\"edit?" + target + "\">" + title + "</a> \r\n";
        out += "<div class=\"description\">" + description + "</div>\r\n";
        out += "<div class=\"links\">\r\n";
        if (canWrite) out += "<a href=\"edit?" + target + "\">" + EscapeHtml(T("Edit")) + "</a> \r\n";
        if (canDelete) out += "<a href=\"delete?" + target + "\">" + EscapeHtml(T("Delete")) + "</a> \r\n";
        out += "</div>\r\n</div>\r\n";
      }
      return out + "</div>\r\n";
    };
    if (IsVisit(kind_)) {
      TDicomDBVisitFind finder(*Request().DB);
      finder.SetWithServerPatID(true);
      std::unique_ptr<TDicomDataset> keys = finder.GetQueryTemplate();
      for (std::uint32_t tag : {0x00380010u, 0x00380020u, 0x00380021u, 0x00081080u, 0x00384000u, 0x00080090u})
        FindOrAdd(*keys, tag);
      risdetail::SetServerPatID(*keys, serverPatId);
      finder.SetOrderBy("dcm380020 desc, dcm380021 desc");
      std::unique_ptr<TDatasetList> visits = finder.FindDicom(*keys);
      for (int i = 0; visits && i < visits->GetCount(); ++i) {
        TDicomDataset& visit = visits->GetItem(i);
        std::string title = ElementDisplayText(visit.FindElement(0x00380020), 0);
        if (title.empty()) title = EscapeHtml(T("Date"));
        html += block(title, FirstValue(visit, 0x00380010),
                      GetResultHeader(visit, {0x00380021, 0x00081080, 0x00384000, 0x00080090}, false, false));
      }
    } else {
      std::unique_ptr<TBaseDataList> rows = Request().DB->SelectWhere(
          "servicepisod", {"SERVERPATID"}, {serverPatId}, kMaxEpisodes, "LastUpdate desc");
      for (int i = 0; rows && i < rows->GetCount(); ++i) {
        const TBaseDataset& row = rows->GetItem(i);
        const std::string title = EscapeHtml(T(DataDictionary().GetName(0x00380062))) + ": " +
                                  EscapeHtml(RowText(row, "dcm380062"));
        html += block(title, RowText(row, "dcm380060"), "");
      }
    }
  }
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// Form and save

void TRISPatientRecordHtmlObject::ShowRecordForm(int mode) {
  RequirePatient();
  LoadDisplayFields(Name);
  std::unique_ptr<TDicomDataset> record;
  std::string rowId;
  if (mode == 1) {
    if (std::unique_ptr<TRepDataset> row = FindOwnRow(Param(std::string(kind_.KeyParam)))) {
      record = DicomDatasetFromBlob(*row, "dicomdataset");
      rowId = RowText(*row, "id");
    }
    if (!record) {
      AnswerContent(GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")), EscapeHtml(DetailsURL()),
                                    Title(kind_.EditTitle), EscapeHtml(T("OK")), 2));
      return;
    }
    std::unique_ptr<TDicomDataset> pattern = kind_.NewTemplate();
    record->Merge(*pattern, 4);
  } else {
    record = kind_.NewTemplate();
  }
  std::string errorText;
  if (IsVisit(kind_)) {
    // The visit calendar hands over the booked slot.
    for (std::uint32_t tag : {0x00380020u, 0x00380021u, 0x00380030u, 0x00380032u, 0x00080090u}) {
      const std::string text = Param(TagToTagText(tag));
      if (text.empty()) continue;
      TDataElement* element = FindOrAdd(*record, tag);
      if (element == nullptr) continue;
      std::string error;
      SetDataElementFromString(*element, text, error, Formats(), Language);
      if (!error.empty()) errorText = error;
    }
  }
  ShowEditForm(mode, *record, rowId, Title(mode == 1 ? kind_.EditTitle : kind_.AddTitle), errorText);
}

void TRISPatientRecordHtmlObject::SaveRecord(int mode) {
  // The patient comes first: without it nothing is written.
  const std::string serverPatId = RequirePatient();
  std::string rowId;
  std::unique_ptr<TRepDataset> stored;
  if (mode == 0) {
    if (!Request().DB->GetDatasetByID("PATIENTS", serverPatId))
      throw EBasicQueryHtml("Unable to find the record of the patient.");
    SetParam(std::string(kind_.KeyParam), NewShortUniqueID());
    SetParam(std::string(kind_.IssuerParam), Settings().GetDicomAETitle());
  } else {
    rowId = Param("repdbid");
    if (!rowId.empty()) stored = Request().DB->GetDatasetByID(std::string(kind_.Table), rowId);
    if (!stored || RowText(*stored, "SERVERPATID") != serverPatId)
      throw EBasicQueryHtml("Unable to find the record of the patient.");
    // An edit keeps the record's identifier: the hidden field comes back
    // from the browser and could name another record.
    SetParam(std::string(kind_.KeyParam), RowText(*stored, kind_.KeyColumn));
  }

  std::unique_ptr<TSingleDatasetDBMap> map = kind_.NewMap(*Request().DB);
  std::unique_ptr<TDicomDataset> dataset = kind_.NewTemplate();
  risdetail::SetUTF8(*dataset);
  std::string errorText;
  CheckRequiredFields(errorText);
  FormToDataset(*dataset, "", errorText);
  if (IsVisit(kind_) && !CheckVisitDates(*dataset)) errorText += T("Visit end is not after visit start.");
  auto showAgain = [&](TDicomDataset& shown, const std::string& text) {
    LoadDisplayFields(Name);
    ShowEditForm(mode, shown, rowId, Title(mode == 1 ? kind_.EditTitle : kind_.AddTitle), text);
  };
  if (!errorText.empty()) {
    showAgain(*dataset, errorText);
    return;
  }

  std::string failure;
  TOrderWriteOutcome outcome = TOrderWriteOutcome::Failed;
  if (risdetail::FillRecordRow(*map, *dataset, failure)) {
    TRecordFormRow record;
    record.Table = std::string(kind_.Table);
    record.Row = &map->Row();
    record.Stored = stored.get();
    record.RowID = rowId;
    record.ServerPatID = serverPatId;
    record.NamesPatient = true;
    outcome = TOrderStore(*Request().DB).WriteFormRow(record);
  }
  if (outcome == TOrderWriteOutcome::Missing)
    throw EBasicQueryHtml("Unable to find the record of the patient.");
  if (outcome != TOrderWriteOutcome::Written) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to save a record of " + std::string(kind_.Table) + ".");
    std::unique_ptr<TDicomDataset> shown = kind_.NewTemplate();
    std::string ignored;
    FormToDataset(*shown, "", ignored);
    showAgain(*shown, failure + EscapeHtml(T("Unable to save data.")) + "<br />");
    return;
  }
  LogAccess(Param("SERVERPATID"), mode == 1 ? atWrite : atCreate);
  Answer().Kind = 2;
  const std::string back = Param("backurl");
  Answer().RedirectURL =
      risdetail::IsRelativeBackURL(back) && !back.empty() ? Request().BaseURL + back : DetailsURL();
}

// ---------------------------------------------------------------------------
// Delete

void TRISPatientRecordHtmlObject::ConfirmDelete() {
  RequirePatient();
  const std::string key = Param(std::string(kind_.KeyParam));
  const std::string title = Title(kind_.DeleteTitle);
  const std::string back = EscapeHtml(DetailsURL());
  if (HasDependents(key)) {
    AnswerContent(
        GetAlertBoxHtml(EscapeHtml(std::string(kind_.Refusal)), back, title, EscapeHtml(T("OK")), 1));
    return;
  }
  std::unique_ptr<TRepDataset> row = FindOwnRow(key);
  if (!row) {
    AnswerContent(
        GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")), back, title, EscapeHtml(T("OK")), 1));
    return;
  }
  std::string question;
  if (IsVisit(kind_)) {
    const TFormatSettings& formats = Formats();
    auto text = [&](std::string_view column, bool time) {
      const TRepDataItem* item = row->FindItem(column);
      if (item == nullptr || !item->IsSet()) return std::string();
      if (item->Kind() != ftDateTime) return item->GetAsString();
      return time ? TimeToStrBySettings(item->GetAsDateTime(), formats)
                  : DateToStrBySettings(item->GetAsDateTime(), formats);
    };
    question =
        platform::FormatPercentS(T("Should the visit on <b>%s</b> at <b>%s</b> be deleted?"),
                                 {EscapeHtml(text("dcm380020", false)), EscapeHtml(text("dcm380021", true))});
  } else {
    question = platform::FormatPercentS(T("Should the Service Episode %s be deleted?"),
                                        {"<b>" + EscapeHtml(RowText(*row, "dcm380062")) + "</b>"});
  }
  const std::string yes = Request().BaseURL + "ris/" + Name + "/realdel?id=" + Enc(RowText(*row, "id")) +
                          "&amp;" + std::string(kind_.KeyParam) + "=" + Enc(key) + "&amp;" +
                          EscapeHtml(GetPatientParam()) + "&amp;token=" + ConfirmToken();
  AnswerContent(GetConfirmBoxHtml(question, yes, back, title, Language));
}

void TRISPatientRecordHtmlObject::DeleteRecord() {
  const std::string serverPatId = RequirePatient();
  const std::string target = DetailsURL();
  const std::string id = Param("id");
  std::unique_ptr<TRepDataset> row =
      id.empty() ? nullptr : Request().DB->GetDatasetByID(std::string(kind_.Table), id);
  if (!row || RowText(*row, "SERVERPATID") != serverPatId) {
    Answer().Kind = 2;
    Answer().RedirectURL = target;
    return;
  }
  // An order record may have come to point to the record since the
  // question was asked.
  if (HasDependents(RowText(*row, kind_.KeyColumn))) {
    AnswerContent(GetAlertBoxHtml(EscapeHtml(std::string(kind_.Refusal)), EscapeHtml(target),
                                  Title(kind_.DeleteTitle), EscapeHtml(T("OK")), 1));
    return;
  }
  if (!TOrderStore(*Request().DB).DeleteFormRow(std::string(kind_.Table), id, serverPatId))
    throw EBasicQueryHtml("Unable to delete data.");
  LogAccess(Param("SERVERPATID"), atDelete);
  Answer().Kind = 2;
  Answer().RedirectURL = target;
}
