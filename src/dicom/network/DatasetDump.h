#pragma once

#include <string>

class TDataElement;
class TDicomDataset;

/// Plain-text dumps of datasets for log lines. Every line ends with CR LF;
/// hexadecimal digits are upper-case. None of these changes the dataset,
/// takes a lock or raises for damaged data: damaged elements show their
/// status message in place of their content.

/// The whole dump: with `withMeta` a "Meta dataset" section first (the
/// transfer syntax and media-storage UIDs of a file dataset, and warnings
/// for a missing meta header or a damaged dataset), then "Main dataset" and
/// the elements indented by two blanks, ending with an empty line.
std::string DatasetToText(TDicomDataset& dataset, bool hasMetaHeader, bool withMeta);

/// One line per element in dataset order, each after `indent`; the items of
/// SQ elements follow their element, each after a "Dataset" line and with
/// two more blanks of indent.
std::string ElementsToText(TDicomDataset& dataset, const std::string& indent);

/// One element as "(GGGG.EEEE)/VR/[count]: " and its content, without
/// indent or line end.
std::string ElementToText(TDataElement& element);
