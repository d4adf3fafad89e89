#pragma once

#include <string>
#include <string_view>

class TDicomDataset;
class TSingleDatasetDBMap;

namespace risdetail {

/// True when `backURL` is a non-empty relative path that stays below the
/// URL root it is appended to: no scheme, no leading "/" or "\", no "//"
/// and no control characters. Anything else could leave the server once a
/// browser resolves it ("/" + "/example.org" is a host).
bool IsRelativeBackURL(std::string_view backURL);

/// Sets the server patient ID (7111,0020), a private element the
/// dictionary does not know, as LO with this one value.
void SetServerPatID(TDicomDataset& dataset, const std::string& id);

/// Names UTF-8 ("ISO_IR 192") as the dataset's character set, in place of
/// any other: the forms post UTF-8.
void SetUTF8(TDicomDataset& dataset);

/// Maps the dataset into the map's row and keeps it, without its empty
/// elements, as the row's dataset. False when the map refuses it (a value
/// cut to its column would no longer find its record); the map's text,
/// escaped, and "<br />" are then appended to `failure`.
bool FillRecordRow(TSingleDatasetDBMap& map, TDicomDataset& dataset, std::string& failure);

}  // namespace risdetail
