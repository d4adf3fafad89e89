/*
 * Turns page HTML and data sets into plain strings that a test can compare or post back. FormPost
 * scans the HTML with regular expressions, not a parser, and reads names and values through
 * Attribute, which undoes entities with Unescape. Filled starts from what FormPost returns and
 * then overwrites or appends lines, so a test posts the page's hidden fields along with its own
 * values. Dump calls itself for the items of a sequence. No call leaves state behind for the next
 * one.
 */
#include "RisFormTestSupport.h"

#include <regex>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"

namespace risformtest {

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Dump(TDicomDataset& dataset) {
  std::string out;
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    out += TagToTagText(element.GetTag()) + "=";
    if (dynamic_cast<TSequenceDataElement*>(&element) != nullptr) {
      out += "[";
      for (int k = 0; k < element.GetValueCount(); ++k) {
        if (k > 0) out += "|";
        out += Dump(element.GetItem(k));
      }
      out += "]";
    } else {
      for (int k = 0; k < element.GetValueCount(); ++k) {
        if (k > 0) out += "\\";
        out += element.GetString(k);
      }
    }
    out += ";";
  }
  return out;
}

namespace {

std::string Unescape(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#039;", "'"}, {"&amp;", "&"}};
  // The ampersand entity comes last. Undone first, "&amp;lt;" would become "&lt;" and then "<",
  // one level too many.
  for (const auto& [entity, plain] : kEntities) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  }
  return text;
}

std::string Attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  // The leading white space keeps "name" from matching inside a longer attribute such as
  // "data-name". The value has to stand in double quotes.
  if (std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return Unescape(m[1].str());
  return {};
}

}  // namespace

std::vector<std::string> FormPost(const std::string& html) {
  std::vector<std::string> post;
  static const std::regex kElement(
      "<input\\b[^>]*>|<textarea\\b[^>]*>[\\s\\S]*?</textarea>|<select\\b[^>]*>[\\s\\S]*?</select>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kElement); it != std::sregex_iterator();
       ++it) {
    const std::string element = it->str();
    // The first '>' is taken as the end of the opening tag, which relies on the page escaping that
    // character in attribute values.
    const std::string open = element.substr(0, element.find('>') + 1);
    const std::string name = Attribute(open, "name");
    if (name.empty()) continue;
    if (element.rfind("<input", 0) == 0) {
      const std::string type = Attribute(open, "type");
      if (type == "submit" || type == "button") continue;
      post.push_back(name + "=" + Attribute(open, "value"));
    } else if (element.rfind("<textarea", 0) == 0) {
      const std::size_t from = open.size();
      post.push_back(name + "=" + Unescape(element.substr(from, element.rfind("</textarea>") - from)));
    } else {
      static const std::regex kOption("<option\\b[^>]*>");
      std::string first, selected;
      bool any = false, found = false;
      for (auto o = std::sregex_iterator(element.begin(), element.end(), kOption);
           o != std::sregex_iterator(); ++o) {
        const std::string option = o->str();
        const std::string value = Attribute(option, "value");
        // Kept for a select without a marked option. A select with no options at all posts no
        // line.
        if (!any) first = value;
        any = true;
        if (!found && option.find(" selected") != std::string::npos) {
          selected = value;
          found = true;
        }
      }
      if (any) post.push_back(name + "=" + (found ? selected : first));
    }
  }
  return post;
}

std::vector<std::string> Filled(const std::string& html, std::map<std::string, std::string> set) {
  std::vector<std::string> post = FormPost(html);
  for (std::string& line : post) {
    const std::string name = line.substr(0, line.find('='));
    auto found = set.find(name);
    if (found == set.end()) continue;
    line = name + "=" + found->second;
    // An entry is used up by the first line of its name. A later line of the same name keeps the
    // form's value, and entries still left are appended below in key order.
    set.erase(found);
  }
  for (const auto& [name, value] : set) post.push_back(name + "=" + value);
  return post;
}

}  // namespace risformtest
