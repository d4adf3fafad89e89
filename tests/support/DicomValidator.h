#pragma once

#include <string>
#include <vector>

namespace testsupport {

/// Whether the independent validators dciodvfy and dcentvfy (Debian's
/// dicom3tools, installed by scripts/setup) are there.
bool HaveDicomValidators();

/// The "Error" lines dciodvfy writes for a Part 10 file, sorted, each once.
/// A file the validator cannot read gives its complaint as one line.
std::vector<std::string> IODErrors(const std::string& file);

/// The Error lines of `output` that `input` did not have: what an object
/// the server wrote from `input` broke.
std::vector<std::string> NewIODErrors(const std::string& input, const std::string& output);

/// The "Error" lines dcentvfy writes over files of one patient and study:
/// attributes of one patient, study, series or equipment that disagree
/// between the files. Empty when they agree.
std::vector<std::string> EntityDisagreements(const std::vector<std::string>& files);

/// Writes objects that dciodvfy finds no Error in, as the JSON list
/// `spec` describes them (see tests/support/valid_objects.py), into
/// `folder`. False, with the writer's output in `output`, when it failed.
bool WriteValidObjects(const std::string& folder, const std::string& spec, std::string& output);

/// The lines joined, one per line, for a failure message.
std::string Lines(const std::vector<std::string>& lines);

}  // namespace testsupport
