// Files that appear complete or not at all: a temporary name beside the destination, written,
// then renamed over it. Shared by presets here and by the media layers' image and video writers.
// Only a regular file is ever replaced: a symbolic link is written through to the file it
// points at (the temporary name goes beside that file, so the link stays), and a device, FIFO,
// socket or folder in the way is refused.
#pragma once

#include <string>
#include <string_view>

namespace kvhost::engine {

// A temporary name beside `path`, keeping its extension, unique within this machine.
std::string TemporaryNameBeside(const std::string& path);
// Empty when the folder that would hold `path` exists, else one line saying it is missing.
std::string CheckOutputFolder(const std::string& path);
// Where a write to `path` lands: `path` itself, or the end of its chain of symbolic links
// (which need not exist yet). Empty when that is a regular file or nothing, in an existing
// folder; else one line naming `path` and what is in the way.
std::string ResolveOutputTarget(const std::string& path, std::string& target);
// Empty when `path` (through its links) is a regular file or nothing at all, else what it is:
// "a folder", "a device", "a FIFO (named pipe)", "a socket". For inputs that must be files.
std::string SpecialFileKind(const std::string& path);
// True when both name one existing file (through links, or as hard links of one another).
bool SameFile(const std::string& a, const std::string& b);
// Writes `bytes` to a temporary name beside `path`'s target and renames it into place; a
// failed write or close removes the temporary file and leaves the target as it was. Empty on
// success, else one line naming `path`, `what` ("the preset") and why.
std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what);

}  // namespace kvhost::engine
