/*
 * Builds REST answers as XML text and reads XML request bodies into a database row and, if asked,
 * a DICOM dataset. Success answers stand between a shared head and tail, with texts escaped as
 * they are appended; names taken from columns or callers are checked instead, because a name
 * cannot be escaped. A body must pass the encoding, syntax, document type and root checks before
 * anything is stored. Then each column is looked up by its name, and a second walk over the same
 * root fills the dataset. A depth value and one item counter, handed through the recursion, limit
 * what a body can hold.
 */
#include "rest/base/RESTXMLComunication.h"

#include <pugixml.hpp>

#include "db/DatabaseStructure.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "platform/XmlEscape.h"
#include "rest/base/detail/RESTForms.h"

using platform::AppendXMLEscaped;
using restdetail::TElementClass;

namespace {

// Only the failure answer starts from this, since its root carries another stat. kOkHead repeats
// the declaration, so a change has to be made in both.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr std::string_view kOkHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rsp stat=\"ok\">";
constexpr std::string_view kOkTail = "</rsp>";

[[noreturn]] void Refuse(const std::string& message) { throw ERESTComunicationException(message); }

// Hands back the reference it was given, so it can be used in the middle of an expression. A bad
// name would break the markup, so the whole answer is refused.
const std::string& CheckedName(const std::string& name) {
  if (!restdetail::IsXMLName(name)) Refuse("\"" + name + "\" is no valid XML name.");
  return name;
}

// Only the value is escaped; the name must be a fixed literal or have passed CheckedName.
void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendXMLEscaped(out, value);
  out += '"';
}

// <name><v>text</v></name>
void AppendValueElement(std::string& out, const std::string& name, std::string_view text) {
  out += '<';
  out += name;
  out += "><v>";
  AppendXMLEscaped(out, text);
  out += "</v></";
  out += name;
  out += '>';
}

void AppendColumnElements(std::string& out, const TBaseDataset& row) {
  // Starts after the first three columns, as TableStructure does, and leaves out unset and secret
  // ones entirely.
  for (int i = 3; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.IsSet() || restdetail::IsSecretColumn(item.Name())) continue;
    std::string scratch;
    AppendValueElement(out, CheckedName(item.Name()), restdetail::ItemText(item, scratch));
  }
}

// Writes one XML element per data element, and an element without values becomes an empty pair of
// tags. Sequence items are nested as <dataset>, the name LookUp and AddAttributes search for when
// reading.
void AppendDicomElements(std::string& out, TDicomDataset& dataset, int depth) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    // This one tag goes out under a fixed name instead of the one DicomMemberName would give.
    const std::string name = element.GetTag() == tags::ServerPatientID
                                 ? "serverpatid"
                                 : restdetail::DicomMemberName(element.GetTag());
    out += '<';
    out += name;
    out += '>';
    const int count = element.GetValueCount();
    const TElementClass kind = restdetail::ElementClass(element);
    for (int v = 0; v < count; ++v) {
      switch (kind) {
        case TElementClass::Sequence:
          // Depth starts at 0 for the outermost dataset and grows by one per item, which bounds
          // the recursion.
          if (depth >= kMaxRESTBodyDepth) Refuse("Sequences are nested too deeply.");
          out += "<dataset>";
          AppendDicomElements(out, element.GetItem(v), depth + 1);
          out += "</dataset>";
          break;
        case TElementClass::Text:
          out += "<v>";
          AppendXMLEscaped(out, element.GetString(v));
          out += "</v>";
          break;
        case TElementClass::DateTime:
          out += "<v>";
          out += restdetail::DateTimeText(element.GetDateTime(v), element.GetValueRep());
          out += "</v>";
          break;
        case TElementClass::Decimal:
          out += "<v>";
          out += TFloatDataElement::FormatGeneral(element.GetFloat(v), 15);
          out += "</v>";
          break;
        case TElementClass::Integer:
          out += "<v>";
          out += std::to_string(element.GetInteger(v));
          out += "</v>";
          break;
        case TElementClass::Binary:
          // One empty <v/> stands for each binary value: the count stays visible, the content is
          // not sent.
          out += "<v/>";
          break;
      }
    }
    out += "</";
    out += name;
    out += '>';
  }
}

// --- Reading ---------------------------------------------------------------

bool LookUp(const pugi::xml_node& parent, std::string_view name, std::string& text, int depth) {
  // Each underscore in a column name costs one level, so this bounds how far a name can lead into
  // the body.
  if (depth > kMaxRESTBodyDepth) Refuse("The body is nested too deeply.");
  const std::size_t cut = name.find('_');
  // The search is exact and the head is lower-cased, so elements of the body must have lower-case
  // names. If a name occurs several times, the first element is taken.
  const std::string head = platform::LowerAscii(name.substr(0, cut));
  const pugi::xml_node element = parent.child(head.c_str());
  if (!element) return false;
  if (cut == std::string_view::npos) {
    // The text lies two levels down: in <name><v>X</v></name> the first child is <v> and its first
    // child the text X. Text placed directly in <name> has no child of its own, so it counts as
    // not found, as does an empty <v/>.
    const pugi::xml_node value = element.first_child();
    if (!value) return false;
    const pugi::xml_node inner = value.first_child();
    if (!inner) return false;
    text = inner.value();
    return true;
  }
  // For "dcmabc_def" the rest "def" becomes "dcmdef", because nested elements carry the prefix as
  // well. The search goes on in the first <dataset> of <dcmabc>.
  std::string rest(name.substr(cut + 1));
  if (head.starts_with("dcm")) rest.insert(0, "dcm");
  const pugi::xml_node dataset = element.child("dataset");
  if (!dataset) return false;
  return LookUp(dataset, rest, text, depth + 1);
}

void SetValue(TDataElement& element, TElementClass kind, int index, const std::string& text) {
  // Positions that already hold a value are overwritten and later ones appended: with one stored
  // value and two <v>, index 0 replaces and index 1 adds.
  const bool append = index >= element.GetValueCount();
  switch (kind) {
    case TElementClass::Text:
      append ? static_cast<void>(element.AddString(text)) : element.SetString(index, text);
      break;
    case TElementClass::DateTime: {
      const double value = restdetail::ParseDateTimeText(text);
      append ? static_cast<void>(element.AddDateTime(value)) : element.SetDateTime(index, value);
      break;
    }
    case TElementClass::Decimal: {
      // A text that is no number is stored as 0 rather than failing the body.
      double value = 0.0;
      // Set back to 0 explicitly, so the result does not depend on what the failed parse left in
      // value.
      if (!restdetail::TryParseNumber(text, value)) value = 0.0;
      append ? static_cast<void>(element.AddFloat(value)) : element.SetFloat(index, value);
      break;
    }
    case TElementClass::Integer: {
      const std::int64_t value = restdetail::ParseIntegerText(text);
      append ? static_cast<void>(element.AddInteger(value)) : element.SetInteger(index, value);
      break;
    }
    // AddAttributes deals with both kinds before it calls this.
    case TElementClass::Sequence:
    case TElementClass::Binary:
      break;
  }
}

// Fills a dataset from the children of one element and calls itself for each sequence item. The
// items counter is passed by reference and counts the whole body, while depth counts only the
// current branch.
void AddAttributes(const pugi::xml_node& parent, TDicomDataset& dataset, int depth, int& items) {
  if (depth > kMaxRESTBodyDepth) Refuse("The body is nested too deeply.");
  for (const pugi::xml_node& child : parent.children()) {
    // Comments and loose text between the elements are no attributes.
    if (child.type() != pugi::node_element) continue;
    std::uint32_t tag = 0;
    // Plain row columns stand under the same parent and name no tag, so they are passed over
    // without an error.
    if (!restdetail::MemberNameToTag(child.name(), tag)) continue;
    TDataElement* element = restdetail::FindOrAddElement(dataset, tag);
    // An element without content changes no values.
    if (element == nullptr || !child.first_child()) continue;
    const TElementClass kind = restdetail::ElementClass(*element);
    if (kind == TElementClass::Sequence) {
      for (const pugi::xml_node& entry : child.children("dataset")) {
        if (++items > kMaxRESTSequenceItems) Refuse("The body holds too many sequence items.");
        auto item = std::make_unique<TDicomDataset>();
        // The item is complete before the sequence takes ownership; if something inside is
        // refused, it is freed on the way out.
        AddAttributes(entry, *item, depth + 1, items);
        element->AddItem(std::move(item));
      }
      continue;
    }
    if (kind == TElementClass::Binary) continue;
    int index = 0;
    // Only children named v count as values here, whereas LookUp takes the first child whatever
    // its name.
    for (const pugi::xml_node& value : child.children("v")) {
      const pugi::xml_node content = value.first_child();
      if (!content) {
        // A single empty <v/> is how a body empties an attribute.
        element->Clear();
      } else {
        try {
          SetValue(*element, kind, index, content.value());
        } catch (const ERESTComunicationException&) {
          // Named by its member, without the value.
          restdetail::RefuseMemberValue(child.name(), kind);
        }
      }
      // Counted for empty values too. After a Clear the index lies beyond the value count, so a
      // later value is appended.
      ++index;
    }
  }
}

}  // namespace

// The message and code are attributes of <err>, and AppendAttribute escapes the message.
std::string TRESTXMLComunication::Error(TFailureCode code, std::string_view detail) const {
  std::string out(kDeclaration);
  out += "<rsp stat=\"fail\"><err";
  AppendAttribute(out, "msg", FailureMessage(code, detail));
  AppendAttribute(out, "code", std::to_string(static_cast<int>(code)));
  out += "/></rsp>";
  return out;
}

std::string TRESTXMLComunication::OkWithID(std::string_view id) const {
  std::string out(kOkHead);
  out += "<dataset";
  AppendAttribute(out, "id", id);
  out += "/>";
  out += kOkTail;
  return out;
}

std::string TRESTXMLComunication::NamedValue(std::string_view name, std::string_view value) const {
  // CheckedName needs a std::string, hence the copy. The check runs before any output is built.
  const std::string element(name);
  CheckedName(element);
  std::string out(kOkHead);
  out += '<';
  out += element;
  out += '>';
  AppendXMLEscaped(out, value);
  out += "</";
  out += element;
  out += '>';
  out += kOkTail;
  return out;
}

std::string TRESTXMLComunication::DatasetWithID(std::string_view id, const TBaseDataset& row) const {
  std::string out(kOkHead);
  out += "<dataset";
  AppendAttribute(out, "id", id);
  out += '>';
  // A stored DICOM dataset takes precedence; without one the set columns of the row are written.
  if (std::unique_ptr<TDicomDataset> dataset = restdetail::LoadDatasetColumn(row); dataset != nullptr) {
    AppendDicomElements(out, *dataset, 0);
  } else {
    AppendColumnElements(out, row);
  }
  out += "</dataset>";
  out += kOkTail;
  return out;
}

// No list element is opened: the rows stand directly under <rsp>, and EndDatasetList must follow
// the last one to close it.
void TRESTXMLComunication::BeginDatasetList(std::string& out) const { out += kOkHead; }

// The flag for the first row is unnamed because XML elements need no separator.
void TRESTXMLComunication::AppendDatasetListRow(std::string& out, const TBaseDataset& row, bool) const {
  out += "<dataset";
  // One buffer serves all columns, which works because each value is appended before the next is
  // formatted.
  std::string scratch;
  for (int i = 0; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    // Here every column becomes an attribute, from index 0 on. The first is called "id" whatever
    // its column name, and a secret column keeps its name with an empty value.
    AppendAttribute(
        out, i == 0 ? std::string_view("id") : std::string_view(CheckedName(item.Name())),
        restdetail::IsSecretColumn(item.Name()) ? std::string_view() : restdetail::ItemText(item, scratch));
  }
  out += "/>";
}

void TRESTXMLComunication::EndDatasetList(std::string& out) const { out += kOkTail; }

std::string TRESTXMLComunication::SeriesWithInstances(std::string_view id, const TBaseDataset& series,
                                                      const TBaseDataList& instances) const {
  std::string out(kOkHead);
  out += "<series";
  AppendAttribute(out, "id", id);
  out += '>';
  AppendColumnElements(out, series);
  for (int i = 0; i < instances.GetCount(); ++i) {
    const TBaseDataset& instance = instances.GetItem(i);
    // Checked before the opening tag; one row of another type refuses the whole answer.
    if (dynamic_cast<const TRepDataset*>(&instance) == nullptr) {
      Refuse("An instance row is no row of a replicated table.");
    }
    out += "<instance>";
    AppendColumnElements(out, instance);
    out += "</instance>";
  }
  out += "</series>";
  out += kOkTail;
  return out;
}

// Gives each column from index 3 on as an empty element with its type name and size; the row's
// values are not read.
std::string TRESTXMLComunication::TableStructure(const TBaseDataset& row) const {
  std::string out(kOkHead);
  out += "<dataset>";
  for (int i = 3; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    out += '<';
    out += CheckedName(item.Name());
    AppendAttribute(out, "type", DBFieldTypeName(item.Kind()));
    AppendAttribute(out, "length", std::to_string(item.Size()));
    out += "/>";
  }
  out += "</dataset>";
  out += kOkTail;
  return out;
}

std::string TRESTXMLComunication::NameValueList(const std::vector<std::string>& pairs) const {
  std::string out(kOkHead);
  for (const std::string& pair : pairs) {
    // Split at the first equals sign: "a=b=c" gives name a and value b=c, and a text without one
    // gets an empty name. Repeated names are accepted, since each pair has its own element.
    const std::size_t eq = pair.find('=');
    const std::string_view text(pair);
    out += "<dataset";
    AppendAttribute(out, "name", eq == std::string::npos ? std::string_view() : text.substr(0, eq));
    AppendAttribute(out, "value", eq == std::string::npos ? text : text.substr(eq + 1));
    out += "/>";
  }
  out += kOkTail;
  return out;
}

void TRESTXMLComunication::ParseDataset(std::string_view body, TBaseDataset& row,
                                        TDicomDataset* dicom) const {
  // The parser passes bytes through; texts that are no UTF-8 would reach
  // rows and datasets unchecked.
  if (!platform::IsValidUTF8(body)) Refuse("The body is not valid UTF-8.");
  pugi::xml_document document;
  // Document type declarations are parsed only to be refused: entities are
  // never defined, so only the predefined ones and character references
  // are expanded.
  const pugi::xml_parse_result result = document.load_buffer(
      body.data(), body.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!result) Refuse(std::string("The body is no well-formed XML: ") + result.description());
  // A document type declaration is a direct child of the document, so looking at the top level is
  // enough.
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_doctype) Refuse("The body carries a document type declaration.");
  }
  const pugi::xml_node root = document.document_element();
  // A missing root gives an empty name and is refused here as well.
  if (std::string_view(root.name()) != "dataset") Refuse("The root element of the body is not \"dataset\".");
  for (int i = 0; i < row.GetCount(); ++i) {
    TRepDataItem& item = row.GetItem(i);
    // Blob columns cannot be set from body text, nor can secret ones. Columns the body lacks keep
    // their value.
    if (item.Kind() == ftBlob || restdetail::IsSecretColumn(item.Name())) continue;
    std::string text;
    if (!LookUp(root, item.Name(), text, 0)) continue;
    restdetail::SetColumnText(item, text);
  }
  if (dicom != nullptr) {
    int items = 0;
    // Starts at the same root as the columns, with depth 0 and a fresh count for each body.
    AddAttributes(root, *dicom, 0, items);
  }
}
