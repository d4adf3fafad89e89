#pragma once

#include <memory>
#include <string>

#include "db/RepDataset.h"
#include "dicom/data/DicomDataset.h"

namespace resttest {

/// A replicated row "samples" with one column of every kind after id, hash
/// and lastupdate: n (integer), f (float), d (date), t (time), dt (date and
/// time), s (text), b (boolean), bl (blob).
std::unique_ptr<TRepDataset> SampleRow();
/// SampleRow with every data column set to fixed values.
std::unique_ptr<TRepDataset> FilledSampleRow();

/// A dataset with one attribute of every element class: CS with three
/// values, PN, DA, TM, DT, DS, US, UL above 2^31-1, SL negative, a sequence
/// of two items (one nesting another sequence), and OB.
std::unique_ptr<TDicomDataset> SampleDataset();
/// A row of table "patients" (id, hash, lastupdate, dicomdataset) whose
/// blob holds SampleDataset.
std::unique_ptr<TRepDataset> DatasetRow();

/// A readable listing of a dataset (tag, VR, values; items indented), for
/// comparing datasets.
std::string Dump(TDicomDataset& dataset);

/// The JSON answer's "rsp"."dataset" (or "series") object rewrapped as a
/// request body {"dataset": ...}; the XML answer's first "dataset" element
/// as a document of its own.
std::string JSONBodyFromAnswer(const std::string& answer, const std::string& member = "dataset");
std::string XMLBodyFromAnswer(const std::string& answer);

/// True when the text is a JSON document nlohmann accepts (strict UTF-8).
bool IsValidJSON(const std::string& text);
/// True when the text is a well-formed XML document in valid UTF-8 that
/// holds only characters XML 1.0 allows.
bool IsValidXML(const std::string& text);

}  // namespace resttest
