#pragma once
// Readers of the JSON bodies that start the REST send and e-mail jobs.
// Included only by those objects' sources: nlohmann's header stays out of
// the widely included ones.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace webpacs::detail {

using ojson = nlohmann::ordered_json;

/// A member read as text: anything but a JSON string reads as empty.
inline std::string TextMember(const ojson& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// A required array of texts; members that are not strings are skipped.
inline std::vector<std::string> TextArray(const ojson& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) {
    throw Exception(std::string("The request has no array \"") + name + "\".");
  }
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (const ojson& item : *it) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

/// The body's "dataset" object; a body that is no object or has none raises.
inline const ojson& JobDataset(const ojson& body) {
  if (!body.is_object()) throw Exception("The request body is no JSON object.");
  const auto dataset = body.find("dataset");
  if (dataset == body.end() || !dataset->is_object())
    throw Exception("The request has no object \"dataset\".");
  return *dataset;
}

}  // namespace webpacs::detail
