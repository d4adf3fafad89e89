#pragma once

#include <optional>
#include <string>
#include <vector>

namespace storetest {

/// One Part 10 file for the storing-path tests, written by pydicom.
struct TObjectSpec {
  std::string file;  ///< name inside the output folder
  std::string sop;
  std::string study = "1.2.826.0.1.3680043.2.1125.1";
  std::string series = "1.2.826.0.1.3680043.2.1125.1.1";
  std::optional<std::string> name = std::string("DOE^JOHN");
  std::optional<std::string> id = std::string("PID1");
  std::string issuer;
  std::string birth;  ///< YYYYMMDD or empty
  std::string sex;
  std::string charset;  ///< Specific Character Set, or empty
  /// "explicit", "implicit", "deflate", "big" or "jpeg" (JPEG Baseline,
  /// one encapsulated fragment).
  std::string syntax = "explicit";
  int pixelBytes = 4096;  ///< rounded up to rows of 256
};

/// Writes the objects into `folder` (which must exist). Raises
/// std::runtime_error with pydicom's output when it fails.
void WriteObjects(const std::string& folder, const std::vector<TObjectSpec>& objects);

/// Runs a command through the shell; the exit status, and its output
/// (standard error folded in) in `output`.
int Shell(const std::string& command, std::string* output = nullptr);
std::string Quote(const std::string& text);

/// The bytes of a Part 10 file after its meta information (group 0002).
std::string DatasetBytes(const std::string& path);

}  // namespace storetest
