#pragma once

#include <memory>
#include <string>
#include <vector>

class TDicomDataset;
class TSessionInfo;

/// A copy of the dataset's elements before the pixel data, for
/// BuildViewerAnnotations: a cached image's own dataset is shared with
/// other readers and must not be converted in place.
std::unique_ptr<TDicomDataset> CopyAttributes(const TDicomDataset& source);

/// Corner texts of the browser viewer for one dataset, from the session's
/// settings "viewer.anno.common.pos.<corner>.<line>" overlaid by
/// "viewer.anno.<MODALITY>.pos.<corner>.<line>" (corner "tl", "tr", "bl",
/// "br", line 0 to 4; the value a tag as 8 hex digits, group then element).
///
/// Appends to `lines` one entry per configured corner line, in corner then
/// line order (common settings first, a modality setting replacing the
/// common line of the same name in place): "<corner>.<line>=<label>: <value>",
/// where the label is the tag's dictionary name translated into the
/// session's language and the value the element's first value as display
/// text (session language, number and date formats, person names by the
/// setting "global.personname"); empty when the dataset lacks the element.
/// (0018,115E) Area Dose Product shows its value times 10 with " cGy*cm²".
/// A setting that is not 8 hex digits gives an empty label and value.
///
/// Converts the dataset's texts to UTF-8 first (the dataset is changed).
/// Values are HTML-escaped display texts. Never throws for dataset content.
void BuildViewerAnnotations(TDicomDataset& dataset, const TSessionInfo& session,
                            std::vector<std::string>& lines);
