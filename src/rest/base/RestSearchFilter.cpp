/*
 * Turns the parameters of a search request into one SELECT and a separate list of values for it.
 * The work has two stages: the constructor copies the column names and kinds out of an empty row
 * and prepares the select text, then Build looks each parameter up in that copy, gathers
 * conditions and values side by side, and joins the pieces at the end. Build changes nothing in
 * the prepared state; what a search produces lives in its locals and in the caller's two output
 * arguments. Value texts are read by the parsers of restdetail.
 */
#include "rest/base/RestSearchFilter.h"

#include <cstdio>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "rest/base/detail/RESTForms.h"
#include "web/framework/Http.h"

namespace {

// The session parameter travels with many requests; it names no column.
constexpr std::string_view kSessionParam = "zevodaduvadu";

// Tables whose patient may be searched by an ID of the patient-ID map.
bool IsPatientTable(std::string_view table) {
  return table == "patients" || table == "imagservrequ" || table == "servicepisod" || table == "visit";
}

using platform::LowerAscii;

// A column counts as a person name when the last tag of its path has the value representation PN.
// For a path such as "00081111_00100010" only "00100010" after the last "_" is looked up. A name
// that comes back unchanged or empty from the path conversion has no tag behind it and is refused.
bool IsPersonNameColumn(std::string_view name) {
  const std::string path = DBColumnNameToTagPath(name);
  if (path == name || path.empty()) return false;
  const std::size_t cut = path.rfind('_');
  const std::string_view last =
      cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
  return DataDictionary().GetValueRep(TagTextToTag(last)) == VR_PN;
}

// Reads "YYYY-MM-DD hh:nn:ss" exactly; false for anything else.
bool ReadTimestamp(std::string_view text, double& value) {
  // The length and separators are checked first because ParseDateTimeText alone also takes a bare
  // date, a bare time and the empty text, which it reads as 0.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ') return false;
  try {
    value = restdetail::ParseDateTimeText(text);
  } catch (const ERESTComunicationException&) {
    return false;
  }
  return true;
}

}  // namespace

struct TRestSearchFilter::Impl {
  struct TColumn {
    std::string Name;  // as the table spells it
    TDBFieldType Kind;
    bool PersonName;
  };

  std::string select;
  std::string table;
  std::vector<TColumn> columns;
  // Allows the two patient-ID map parameters; without it they are unknown names like any other.
  bool patientTable = false;
  // Chooses the key that is matched against the map: the row's own id when true, its serverpatid
  // when false.
  bool joinOnID = false;

  const TColumn* Find(std::string_view name) const {
    // Only the asked name is lowered, so a column is found only when the table itself spells it in
    // lower case. The pointer stays good because the columns are not changed after construction.
    const std::string lower = LowerAscii(name);
    for (const TColumn& column : columns) {
      if (column.Name == lower) return &column;
    }
    return nullptr;
  }
};

std::string_view RestDatabaseTable(std::string_view registryName) {
  return registryName == "serviceprsod" ? std::string_view("servicepisod") : registryName;
}

TRestSearchFilter::TRestSearchFilter(const TBaseDataset& emptyRow, std::string_view idField,
                                     const std::vector<std::string>& extraColumns)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.table = emptyRow.TableName();
  d.patientTable = IsPatientTable(d.table);
  d.joinOnID = d.table == "patients";
  for (int i = 0; i < emptyRow.GetCount(); ++i) {
    const TRepDataItem& item = emptyRow.GetItem(i);
    d.columns.push_back(
        {item.Name(), item.Kind(), item.Kind() == ftString && IsPersonNameColumn(item.Name())});
  }
  // Gives the table's own spelling of a column name, so the caller's text never reaches the SQL,
  // and raises the exception for a name the row does not have.
  auto column = [&](std::string_view name) -> const std::string& {
    const Impl::TColumn* found = d.Find(name);
    if (found == nullptr) {
      throw ERestSearchFilterException("Table " + d.table + " has no column " + std::string(name) + ".");
    }
    return found->Name;
  };
  d.select = "select a." + column(idField) + ", a." + column("hash") + ", a." + column("lastupdate") + " ";
  for (const std::string& extra : extraColumns) d.select += ", a." + column(extra) + " ";
  d.select += "from " + d.table + " as a";
}

TRestSearchFilter::~TRestSearchFilter() = default;

const std::string& TRestSearchFilter::SelectText() const { return impl_->select; }

TFailureCode TRestSearchFilter::Build(const TRequestParams& params, std::string& sql,
                                      std::vector<std::string>& sqlParams) const {
  const Impl& d = *impl_;
  // Until the very end the output holds the bare select, so after a failure it would still be a
  // valid statement that matches every row. That is why the caller must check the answer before
  // running it.
  sql = d.select;
  sqlParams.clear();
  std::string conditions;
  std::string patientId;
  std::string issuer;
  // The first failure is the one answered; the loop goes on, but later ones do not replace it. An
  // unknown name followed by an unreadable integer therefore gives fcParameterError.
  TFailureCode failure = fcNoError;
  // The value is stored before its number is taken, so the first one becomes ":1". Numbers and
  // list positions agree only as long as values enter the list through here.
  auto bind = [&](std::string value) {
    sqlParams.push_back(std::move(value));
    return ":" + std::to_string(sqlParams.size());
  };
  auto add = [&](const std::string& condition) {
    if (!conditions.empty()) conditions += " and ";
    conditions += condition;
  };

  for (std::size_t p = 0; p < params.Count(); ++p) {
    const std::string& entry = params[p].Text;
    const std::string_view name = TRequestParams::NameOf(entry);
    // An entry that consists of the name alone gives an empty value; otherwise the one separator
    // character after the name is skipped.
    const std::string value = name.size() < entry.size() ? entry.substr(name.size() + 1) : std::string();
    if (LowerAscii(name) == kSessionParam) continue;
    const Impl::TColumn* column = d.Find(name);
    if (column == nullptr) {
      const std::string lower = LowerAscii(name);
      // Reached only when the table has no column of that name, so a real column wins over the
      // map. The value is kept until after the loop because it needs a join, which must stand
      // before the conditions; if the parameter is repeated, the last one counts.
      if (d.patientTable && lower == "dcm100020") {
        patientId = value;
      } else if (d.patientTable && lower == "dcm100021") {
        issuer = value;
      } else if (failure == fcNoError) {
        failure = fcParameterError;
      }
      continue;
    }
    const std::string target = "a." + column->Name;
    switch (column->Kind) {
      case ftInteger: {
        std::int64_t number = 0;
        try {
          // The number is bound in its plain form, so "+007" becomes "7". An empty value is a
          // failure here, not a search for NULL as it is for text columns.
          number = restdetail::ParseIntegerText(value);
        } catch (const ERESTComunicationException&) {
          if (failure == fcNoError) failure = fcDBQueryError;
          continue;
        }
        add(target + "= " + bind(std::to_string(number)));
        break;
      }
      case ftFloat: {
        double number = 0.0;
        if (!restdetail::TryParseNumber(value, number)) {
          if (failure == fcNoError) failure = fcDBQueryError;
          continue;
        }
        // Seventeen significant digits give back the very same double.
        char text[40];
        // The longest result, such as "-1.7976931348623157e+308", has 24 characters and fits the
        // buffer.
        std::snprintf(text, sizeof(text), "%.17g", number);
        add(target + "= " + bind(text));
        break;
      }
      case ftDateTime: {
        double stamp = 0.0;
        if (!ReadTimestamp(value, stamp)) {
          if (failure == fcNoError) failure = fcDBQueryError;
          continue;
        }
        add(target + "= " + bind(platform::DayCountTimestampText(stamp)));
        break;
      }
      case ftBoolean: {
        const std::string lower = LowerAscii(value);
        if (lower == "true" || lower == "1") {
          add(target + "= " + bind("true"));
        } else if (lower == "false" || lower == "0") {
          add(target + "= " + bind("false"));
        } else if (failure == fcNoError) {
          failure = fcParameterError;
        }
        break;
      }
      case ftString: {
        // Without a wildcard the value is compared by equality, and the empty one becomes a NULL
        // test that binds nothing.
        if (value.find_first_of("*?") == std::string::npos) {
          add(value.empty() ? target + " is null" : target + "= " + bind(value));
          break;
        }
        std::string pattern = value;
        for (char& c : pattern) {
          if (c == '*') c = '%';
          if (c == '?') c = '_';
        }
        const std::size_t percent = pattern.find('%');
        // A prefix search needs the only "%" to be the last character and no "_" at all. On a
        // person-name column "Do*" becomes "Do%" and then starting with "Do", while "D*e*" and
        // "D?e*" stay like patterns.
        if (column->PersonName && percent == pattern.size() - 1 && pattern.find('_') == std::string::npos) {
          pattern.pop_back();
          // An empty prefix would be bound as NULL, which matches nothing;
          // every name starts with the empty text.
          add(pattern.empty() ? target + " is not null" : target + " starting with " + bind(pattern));
        } else {
          add(target + " like " + bind(pattern));
        }
        break;
      }
      default:
        break;
    }
  }
  if (failure != fcNoError) return failure;

  if (!patientId.empty()) {
    // The join is added only for a search by patient ID. Although it is a left join, the condition
    // on pim below drops the rows that have no entry in the map. After one bound column value the
    // patient ID becomes ":2" and the issuer ":3".
    sql += d.joinOnID ? " left join patientidmap as pim on (pim.SERVERPATID = a.id)"
                      : " left join patientidmap as pim on (pim.SERVERPATID = a.serverpatid)";
    add("pim.DICOMHL7PATIENTID = " + bind(patientId));
    if (!issuer.empty()) add("pim.DICOMHL7ISSUER = " + bind(issuer));
  }
  if (!conditions.empty()) sql += " where " + conditions;
  return fcNoError;
}

TFailureCode BuildRestWhereClause(const TDBInterface& db, std::string_view table, std::string_view idField,
                                  const TRequestParams& params, std::string& sql,
                                  std::vector<std::string>& sqlParams,
                                  const std::vector<std::string>& extraColumns) {
  // The row is needed only while the filter is made, since names and kinds are copied out of it. A
  // wrong id field or extra column raises the filter's exception instead of giving a failure code.
  std::unique_ptr<TRepDataset> row = db.NewDataset(RestDatabaseTable(table));
  if (row == nullptr) return fcTableNotFound;
  TRestSearchFilter filter(*row, idField, extraColumns);
  return filter.Build(params, sql, sqlParams);
}
