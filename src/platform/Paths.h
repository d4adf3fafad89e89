#pragma once

#include <string>

/// Folders of the running program. Every folder ends in "/".
namespace platform {

/// Full path of the running executable (from /proc/self/exe).
std::string ExecutablePath();
/// Folder of the running executable, ending in "/".
std::string ExecutableDir();
/// File name of the executable without its folder ("viderivoza").
std::string ExecutableName();
/// File name of the executable without folder and extension.
std::string ExecutableBaseName();

/// The machine-wide application-data folder ("/var/lib/"), ending in "/".
/// Tests point it elsewhere with SetCommonAppDataDir.
std::string CommonAppDataDir();
/// Replaces the machine-wide application-data folder; an empty text restores
/// the default. Meant for tests and for start-up before any thread exists.
void SetCommonAppDataDir(const std::string& dir);

/// The program's own per-machine folder: CommonAppDataDir() + base name + "/".
std::string ProgramAppDataDir();

/// `path` with a trailing "/" added when it has none (empty stays empty).
std::string IncludeTrailingDelimiter(const std::string& path);
/// `path` with its extension (from the last "." of the file part) replaced
/// by `ext` (which includes its dot).
std::string ChangeFileExt(const std::string& path, const std::string& ext);
/// The folder part of `path` including the trailing "/" (empty when none).
std::string ExtractFilePath(const std::string& path);
/// The file part of `path`.
std::string ExtractFileName(const std::string& path);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

}  // namespace platform
