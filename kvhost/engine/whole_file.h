// Files that appear complete or not at all: a temporary name beside the destination, written,
// then renamed over it. Shared by presets here and by the media layers' image and video writers.
// Only a regular file is ever replaced: a symbolic link is written through to the file it
// points at (the temporary name goes beside that file, so the link stays), and a device, FIFO,
// socket or folder in the way is refused. In the folders kvhost keeps for itself (Links::Refuse)
// no link is followed at all: a link in the way is refused when the write starts and again at
// the rename, and the temporary file is made in a private folder of its own, so that nobody
// else who writes in the folder can slip a link under it. Files read whole are read only when
// they are regular files, looked at without blocking on a FIFO or a device.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kvhost/core/text.h"  // PrintableText

namespace kvhost::engine {

// How a write treats a symbolic link where its file goes: written through (a user's own
// paths), or refused (kvhost's own folders).
enum class Links { Follow, Refuse };

// Empty when `text` holds no control character (a newline, a tab, an escape, DEL), else one
// line naming `what` and the text as PrintableText shows it. For every path that reaches a
// script or a log line.
std::string CheckNoControlCharacters(std::string_view text, const std::string& what);

#ifndef _WIN32
// Opens `path` for reading when it is a regular file, never waiting on a FIFO or a device (and
// under Links::Refuse never through a link). A path through a HeldFolder's anchor must lead to
// a file inside that folder as the open finds it: a link put there since that leads out is
// refused at every read. On success `fd` is the caller's to close; else why not ("no such
// file", "is a FIFO (named pipe), not a regular file", "leads out of its folder").
std::string OpenRegularFile(const std::string& path, int& fd, const char* what = "a regular file",
                            Links links = Links::Follow);
#endif

// Reads the whole of `path` when it is a regular file of at most `most` bytes; anything else
// (a FIFO, a device, a folder, and a link under Links::Refuse) is refused at once, never waited
// on. Empty on success, else one line naming `path` (`what`: "the preset").
std::string ReadRegularFile(const std::string& path, size_t most, std::string& bytes,
                            const char* what, Links links = Links::Follow);

// A temporary name beside `path`, keeping its extension, unique within this machine.
std::string TemporaryNameBeside(const std::string& path);
// Empty when the folder that would hold `path` exists, else one line saying it is missing.
std::string CheckOutputFolder(const std::string& path);
// Where a write to `path` lands: `path` itself, or the end of its chain of symbolic links
// (which need not exist yet). Empty when that is a regular file or nothing, in an existing
// folder; else one line naming `path` and what is in the way.
// Under Links::Refuse a link at `path` is refused, and the target is `path` itself.
std::string ResolveOutputTarget(const std::string& path, std::string& target,
                                Links links = Links::Follow);

// Where one write puts its temporary file and what it then replaces. Copies share the private
// folder, which goes with the last of them.
struct OutputPlace {
  std::string path;    // as asked for, for the messages
  std::string target;  // the file the write replaces
  Links links = Links::Follow;
  // Under Links::Refuse: a folder only this process writes in, beside the target, reached
  // through its descriptor ("/proc/PID/fd/N", which children can use too).
  std::string privateFolder;
  std::shared_ptr<const int> privateHandle;
};
// A folder kvhost keeps for itself, held open from its first check on: every path made from
// Anchor() lies in that very folder, whatever is renamed or linked meanwhile, and a file read
// through it (OpenRegularFile) must lie in it too. Its last part is never a link. Copies share
// the descriptor.
class HeldFolder {
 public:
  // Empty or one line; `create` makes the folder (not its parents) when it is missing.
  std::string Open(const std::string& folder, bool create = false);
  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Name() const { return name_; }
  // "/proc/PID/fd/N" (the folder's own name where there is no such thing), which children
  // of this process may use too.
  const std::string& Anchor() const { return anchor_; }
  std::string PathOf(const std::string& leaf) const { return anchor_ + "/" + leaf; }
  // `text` with the anchor written as the folder's name, for messages.
  std::string Shown(std::string text) const;

 private:
  std::string name_;
  std::string anchor_;
  std::shared_ptr<const int> handle_;
};

// Checks what stands at `path` as ResolveOutputTarget does and, under Links::Refuse, makes the
// private folder. Empty or one line.
std::string PlaceOutput(const std::string& path, Links links, OutputPlace& place);
// A fresh temporary name for the place: beside the target, or in its private folder.
std::string TemporaryNameFor(const OutputPlace& place);
// Renames the finished temporary file over the target (under Links::Refuse only when no link
// has taken the target's place meanwhile). On failure the temporary file is removed. Empty or
// one line naming place.path.
std::string CommitTemporary(const OutputPlace& place, const std::string& temp, const char* what);
// Removes a temporary file that will not be used (nothing when `temp` is empty).
void RemoveTemporary(const std::string& temp);

// Empty when `path` (through its links) is a regular file or nothing at all, else what it is:
// "a folder", "a device", "a FIFO (named pipe)", "a socket". For inputs that must be files.
std::string SpecialFileKind(const std::string& path);
// True when both name one existing file (through links, or as hard links of one another).
bool SameFile(const std::string& a, const std::string& b);
// Writes `bytes` to a temporary name beside `path`'s target and renames it into place; a
// failed write or close removes the temporary file and leaves the target as it was. Empty on
// success, else one line naming `path`, `what` ("the preset") and why.
std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what,
                           Links links = Links::Follow);

}  // namespace kvhost::engine
