// Files that appear complete or not at all: a temporary name beside the destination, written,
// then renamed over it. Shared by presets here and by the media layers' image and video writers.
#pragma once

#include <string>
#include <string_view>

namespace kvhost::engine {

// A temporary name beside `path`, keeping its extension, unique within this machine.
std::string TemporaryNameBeside(const std::string& path);
// Empty when the folder that would hold `path` exists, else one line saying it is missing.
std::string CheckOutputFolder(const std::string& path);
// Writes `bytes` to a temporary name beside `path` and renames it into place. Empty on success,
// else one line naming `path` and `what` ("the preset").
std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what);

}  // namespace kvhost::engine
