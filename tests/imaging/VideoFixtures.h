#pragma once

#include <string>

#include "dicom/data/DataElement.h"

namespace videotest {

/// The folder of the video fixtures (made on first use, once per process)
/// after `names` of make_video_fixtures.py were written into it; empty and
/// a test failure when they could not be made.
std::string Fixtures(const std::string& names);
/// Frame `index` of `video` as RGB bytes, decoded by FFmpeg from the start.
TBytes ReferenceFrame(const std::string& video, int index);
/// Runs a program and answers its standard output ("" on failure).
std::string Output(const std::vector<std::string>& argv);

}  // namespace videotest
