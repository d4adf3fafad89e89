// The order desk of one patient: the detail list of requests, procedures
// and steps, and the request page's commands.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/MWLStatusHtmlList.h"
#include "web/ris/RISOrderHtmlObjects.h"

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr std::string_view kDeleteRight = "ris_delete";

// Describes the request level to the shared order record code. The key is the accession number,
// given once as tag 00080050 and once as column dcm080050. Each %s takes one text in order, and
// the delete question has two. The two functions make a new definition dataset and a new table map
// per call, owned by the caller.
const TOrderRecordKind kRequestKind{
    TOrderLevel::Request,
    "imgserreq",
    "TRISImgServRequestHtmlObject",
    "ImagServRequ",
    "00080050",
    "dcm080050",
    "Add Imaging Service Request for Patient %s",
    "Edit Imaging Service Request for Patient %s",
    "Imaging Service Request for Patient %s",
    "Delete Imaging Service Request for Patient %s.",
    "Should the Imaging Service Request on <b>%s</b> at <b>%s</b> and all included Requested Procedures and "
    "Scheduled Procedure Steps be deleted?",
    [] { return std::unique_ptr<TDicomDataset>(std::make_unique<TRISImgServRequestDefDataset>()); },
    [](TDBInterface& db) {
      return std::unique_ptr<TSingleDatasetDBMap>(std::make_unique<TImgServReqDatasetDBMap>(db));
    },
};

/// One entry of the detail list, at one of the three levels.
struct TEntry {
  // Also the number in the CSS class: 0 request, 1 procedure, 2 step.
  int Level = 0;
  // This text and the summary go into the page unescaped, so whoever fills them must have escaped
  // them.
  std::string DateText;  // HTML
  std::string Summary;   // HTML
  std::string ID;
  const char* Missing = "";
  bool Locked = false;
  // Written into href as they are: values percent-encoded, parameters joined by "&amp;".
  std::string EditURL, DeleteURL, ViewURL, AddURL;  // HTML, complete
  // Null leaves out the link for adding a child record, as for steps, which have no level below
  // them.
  const char* AddCaption = nullptr;
};

/// Adds an empty key for each tag the list shows that the table has no
/// column for: the finder answers keys from the stored dataset.
void AddShownKeys(TDicomDataset& keys, const TDicomTagArray& tags) {
  for (std::uint32_t tag : tags) FindOrAdd(keys, tag);
}

}  // namespace

TRISImgServRequestHtmlObject::TRISImgServRequestHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderRecordHtmlObject(parent, kRequestKind) {
  TableName = "imagservrequ";
  KeyFields = {"00080050"};
  ParentKeyFields = {"SERVERPATID"};
  RequiredFields = {"00402004"};
  // The patient ID with its issuer, then the issuer and identifier sequences that belong to
  // accession number, placer order, filler order and admission.
  CarriedFields = {"00100020", "00100021", "00080051", "00400026", "00400027", "00380014"};
}

const TPageCommands* TRISImgServRequestHtmlObject::CommandTable() const {
  using P = TRISImgServRequestHtmlObject;
  // Rows name a right of their own where records are written or really deleted; the others leave
  // it empty, and the read right is given once for the table.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "dataset", "", RunMember<&P::ShowRecordDataset>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::RecordFormCommand>, ""},
      // Saves are form posts: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "insert", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveRecordCommand>, "", kChanges},
      {kAnyMethod, "addfullmwl", kWriteRight, RunMember<&P::ShowCompleteItemForm>, ""},
      {kPost, "insertcompletemwl", kWriteRight, RunMember<&P::SaveCompleteItem>, "", kChanges},
      {kAnyMethod, "delete", "", RunMember<&P::ConfirmDelete>, ""},
      {kAnyMethod, "realdel", kDeleteRight, RunMember<&P::DeleteRecord>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TRISImgServRequestHtmlObject", kRows, kReadRight};
  return &kTable;
}

std::string TRISImgServRequestHtmlObject::GetFormScript() { return GetStationScript("", "", ""); }

void TRISImgServRequestHtmlObject::RenderBeforeChildren() {
  if (TargetObject != this) return;
  const std::string patient = EscapeHtml(GetPatientParam());
  const std::string menu = EscapeHtml(T("Patients"));
  AddSubMenuItem(menu, "", "", false, {});
  static const std::vector<std::string> kFormCommands = {"add", "edit", "addfullmwl", "delete", "dataset"};
  // Splits the commands in two: form and record pages get a way back to the details, the others
  // get the entries for adding.
  const bool formCommand =
      std::find(kFormCommands.begin(), kFormCommands.end(), CommandName) != kFormCommands.end();
  if (!formCommand && HasSessionRight(kWriteRight)) {
    const std::string back = Param("backurl");
    // The back address is one encoded value, so its own "&" cannot end it early; an empty one is
    // left out.
    const std::string backParam = back.empty() ? std::string() : "&amp;backurl=" + Enc(back);
    AddSubMenuItem(EscapeHtml(T("Add Imaging Service Request")), "", "add?" + patient + backParam, false,
                   {menu});
    AddSubMenuItem(EscapeHtml(T("Add Complete Worklist Item")), "", "addfullmwl?" + patient + backParam,
                   false, {menu});
  }
  if (formCommand)
    AddSubMenuItem(EscapeHtml(T("Imaging Service Request details")), "", "details?" + patient, false, {menu});
  AddSubMenuItem(EscapeHtml(T("Patient details")), "", Request().BaseURL + "ris/rispat/details?" + patient,
                 false, {menu});
}

// ---------------------------------------------------------------------------
// Detail list

void TRISImgServRequestHtmlObject::ShowDetails() {
  // One query finds the patient's requests, one per request its procedures and one per procedure
  // its steps, besides the status look-ups. A patient with 2 requests of 3 procedures each costs 1
  // + 2 + 6 = 9 searches.
  const std::string serverPatId = Param("SERVERPATID");
  std::string html;
  // An empty key would match every patient's requests.
  if (!serverPatId.empty()) {
    const std::string back = Param("backurl");
    // Begins with a separator because each address below already has its key as first parameter.
    const std::string suffix = "&amp;" + EscapeHtml(GetPatientParam()) +
                               (back.empty() ? std::string() : "&amp;backurl=" + Enc(back));
    const bool canWrite = HasSessionRight(kWriteRight);
    const bool canDelete = HasSessionRight(kDeleteRight);
    const std::string root = Request().BaseURL + "ris/";

    // Turns an entry into HTML without changing it, so the fields it shows must be set before the
    // call.
    auto block = [&](const TEntry& entry) {
      std::string out = "      <div class=\"level" + std::to_string(entry.Level) + "\">\r\n";
      // Leaves early: without an ID the date, summary and links were never filled.
      if (entry.ID.empty()) {
        out += "      " + EscapeHtml(T(entry.Missing)) + "\r\n";
        out += "      </div>\r\n";
        return out;
      }
      // A locked record opens for viewing: its date leads to the dataset page, and Edit and Delete
      // give way to Show.
      const std::string& anchor = entry.Locked ? entry.ViewURL : entry.EditURL;
      out += "        <a href=\"" + anchor + "\">" + entry.DateText + "</a> ";
      out += "        <div class=\"description\">\r\n";
      out += "          " + entry.Summary + "\r\n";
      out += "        </div>\r\n";
      out += "        <div class=\"links\">\r\n";
      auto link = [&](const std::string& url, const char* caption) {
        out += "        <a href=\"" + url + "\">" + EscapeHtml(T(caption)) + "</a> \r\n";
      };
      if (canWrite && !entry.Locked) link(entry.EditURL, "Edit");
      if (canDelete && !entry.Locked) link(entry.DeleteURL, "Delete");
      if (entry.Locked) link(entry.ViewURL, "Show");
      if (entry.AddCaption != nullptr) link(entry.AddURL, entry.AddCaption);
      out += "        </div>\r\n";
      out += "      </div>\r\n";
      return out;
    };
    // The date is the text of the entry's link, so an empty one is replaced by the word "Date";
    // otherwise there would be nothing to click.
    auto dateText = [&](TDicomDataset& dataset, std::uint32_t tag) {
      std::string text = ElementDisplayText(dataset.FindElement(tag), 0);
      return text.empty() ? EscapeHtml(T("Date")) : text;
    };

    TDicomDBImgServReqFind requestFinder(*Request().DB);
    requestFinder.SetWithServerPatID(true);
    std::unique_ptr<TDicomDataset> requestKeys = requestFinder.GetQueryTemplate();
    // The accession number leads the request's summary: the number staff
    // and modalities know an order by.
    const TDicomTagArray requestTags = {tags::AccessionNumber, 0x00402005, 0x00402400, 0x00321032,
                                        0x00080090};
    AddShownKeys(*requestKeys, requestTags);
    // An empty key only asks for a value; this filled one limits the result to the patient.
    FindOrAdd(*requestKeys, tags::ServerPatientID)->AddString(serverPatId);
    // Newest issue date first, then the latest time within a day.
    requestFinder.SetOrderBy("dcm402004 desc, dcm402005 desc");
    std::unique_ptr<TDatasetList> requests = requestFinder.FindDicom(*requestKeys);

    html = "      <h2>" +
           platform::FormatPercentS(EscapeHtml(T("Imaging service request details for patient %s")),
                                    {EscapeHtml(GetPatientName())}) +
           "</h2>\r\n";
    const TDicomTagArray procedureTags = {0x00080030, 0x00321060, 0x00401002, 0x00401003};
    // Shown in the summary after the link: start time, modality, station, description and
    // comments. The date is not in here because it becomes the link text.
    const TDicomTagArray stepTags = {0x00400003, 0x00080060, 0x00400001, 0x00400010, 0x00400007, 0x00400400};
    for (int r = 0; r < requests->GetCount(); ++r) {
      TDicomDataset& request = requests->GetItem(r);
      TEntry entry;
      entry.Level = 0;
      entry.ID = FirstValue(request, tags::AccessionNumber);
      entry.Missing = "No valid accession number.";
      // Collected apart from the request's own block: that one goes first in the output but can be
      // built only after the procedures have been checked for a lock.
      std::string children;
      // The request is locked when any of its procedures is: the same
      // highest status over the procedures' studies that the accession
      // number's look-up gives, without querying the procedures twice.
      TMPPSStatus requestStatus = mppsNotStarted;
      // Without an accession number there is nothing to limit the procedure search by, and an
      // empty key would match procedures of other requests.
      if (!entry.ID.empty()) {
        TDicomDBReqProcedureFind procedureFinder(*Request().DB);
        procedureFinder.SetWithServerPatID(true);
        std::unique_ptr<TDicomDataset> procedureKeys = procedureFinder.GetQueryTemplate();
        AddShownKeys(*procedureKeys, procedureTags);
        FindOrAdd(*procedureKeys, tags::AccessionNumber)->AddString(entry.ID);
        procedureFinder.SetOrderBy("dcm080020 desc, dcm080030 desc");
        std::unique_ptr<TDatasetList> procedures = procedureFinder.FindDicom(*procedureKeys);
        for (int p = 0; p < procedures->GetCount(); ++p) {
          TDicomDataset& procedure = procedures->GetItem(p);
          TEntry sub;
          sub.Level = 1;
          sub.ID = FirstValue(procedure, tags::RequestedProcedureID);
          sub.Missing = "No valid requested procedure id.";
          // No address can be built and no steps searched without the ID, so the procedure shrinks
          // to its message.
          if (sub.ID.empty()) {
            children += block(sub);
            continue;
          }
          const std::string study = FirstValue(procedure, tags::StudyInstanceUID);
          // A procedure without a study UID counts as not started, since there is nothing to look
          // a status up by.
          const TMPPSStatus status =
              study.empty() ? mppsNotStarted : GetMPPSStatusByStudyUID(study, *Request().DB);
          // Relies on mppsNotStarted being the lowest status: a request with no procedures keeps
          // it and stays editable, while one started procedure among three is enough to raise it
          // and lock the request.
          requestStatus = std::max(requestStatus, status);
          sub.Locked = status != mppsNotStarted;
          sub.DateText = dateText(procedure, 0x00080020);
          sub.Summary = GetResultHeader(procedure, procedureTags, true, false);
          const std::string id = Enc(sub.ID);
          sub.EditURL = root + "reqpro/edit?00401001=" + id + suffix;
          sub.DeleteURL = root + "reqpro/delete?00401001=" + id + suffix;
          sub.ViewURL = root + "reqpro/dataset?00401001=" + id + suffix;
          sub.AddURL = root + "schproste/add?00401001=" + id + suffix;
          sub.AddCaption = "Add Scheduled Procedure Step";
          // Appended before the step search so that the steps land beneath their procedure.
          children += block(sub);

          TDicomDBSchProStepFind stepFinder(*Request().DB);
          stepFinder.SetWithServerPatID(true);
          std::unique_ptr<TDicomDataset> stepKeys = stepFinder.GetQueryTemplate();
          if (TDataElement* sequence = FindOrAdd(*stepKeys, tags::ScheduledProcedureStepSequence)) {
            // The step keys belong inside the sequence, so it needs an item to hold them.
            if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
            AddShownKeys(sequence->GetItem(0), stepTags);
            FindOrAdd(sequence->GetItem(0), 0x00400002);
          }
          FindOrAdd(*stepKeys, tags::RequestedProcedureID)->AddString(sub.ID);
          stepFinder.SetOrderBy("dcm400100_400002 desc, DCM400100_400003 desc");
          std::unique_ptr<TDatasetList> steps = stepFinder.FindDicom(*stepKeys);
          for (int s = 0; s < steps->GetCount(); ++s) {
            TDicomDataset& step = steps->GetItem(s);
            // A row without elements is dropped silently, unlike one that lacks only its step
            // item, which shows the message.
            if (step.GetCount() == 0) continue;
            TDataElement* sequence = step.FindElement(tags::ScheduledProcedureStepSequence);
            TEntry leaf;
            leaf.Level = 2;
            leaf.Missing = "No valid scheduled procedure step id.";
            // A step row without its step item has no identifier to link.
            if (sequence == nullptr || dynamic_cast<TSequenceDataElement*>(sequence) == nullptr ||
                sequence->GetValueCount() == 0) {
              children += block(leaf);
              continue;
            }
            TDicomDataset& item = sequence->GetItem(0);
            leaf.ID = FirstValue(item, tags::ScheduledProcedureStepID);
            if (leaf.ID.empty()) {
              children += block(leaf);
              continue;
            }
            // The step is locked by its own status, found by its ID, not by that of its procedure;
            // one step of a procedure can be locked while another is still editable.
            leaf.Locked = GetMPPSStatusBySPSID(leaf.ID, *Request().DB) != mppsNotStarted;
            leaf.DateText = dateText(item, 0x00400002);
            leaf.Summary = GetResultHeader(item, stepTags, true, false);
            const std::string stepId = Enc(leaf.ID);
            // The parameter name joins the sequence tag 00400100 and the tag 00400009 inside it.
            leaf.EditURL = root + "schproste/edit?00400100_00400009=" + stepId + suffix;
            leaf.DeleteURL = root + "schproste/delete?00400100_00400009=" + stepId + suffix;
            leaf.ViewURL = root + "schproste/dataset?00400100_00400009=" + stepId + suffix;
            children += block(leaf);
          }
        }
        // Only now is the highest status known, as the loop has gone through the procedures.
        entry.Locked = requestStatus != mppsNotStarted;
        entry.DateText = dateText(request, 0x00402004);
        entry.Summary = GetResultHeader(request, requestTags, true, false);
        const std::string id = Enc(entry.ID);
        entry.EditURL = "edit?00080050=" + id + suffix;
        entry.DeleteURL = "delete?00080050=" + id + suffix;
        entry.ViewURL = "dataset?00080050=" + id + suffix;
        entry.AddURL = root + "reqpro/add?00080050=" + id + suffix;
        entry.AddCaption = "Add requested procedure";
      }
      html += "      <div class=\"detaillistblock\">\r\n";
      html += block(entry);
      html += children;
      html += "      </div>\r\n";
    }
  }
  // With no patient given the content is empty but still answered.
  AnswerContent(html);
}
