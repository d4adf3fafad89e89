#pragma once

#include <string>
#include <string_view>

class TDBInterface;
class TDicomDataset;
class TRepDataset;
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

/// Writes a record form's dataset as one row of `table` in one unit of
/// work (filled by FillRecordRow): a new row when `stored` is nullptr,
/// else over row `recordId`,
/// keeping the stored columns the form does not show (the links that the
/// worklist broker and the jobs set). A non-empty `serverPatId` goes into
/// the row's SERVERPATID. The dataset loses its empty elements on the way.
/// False when nothing reached the local database.
[[nodiscard]] bool WriteRecordRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                                  const std::string& table, const TRepDataset* stored,
                                  const std::string& recordId, const std::string& serverPatId,
                                  std::string& failure);

}  // namespace risdetail
