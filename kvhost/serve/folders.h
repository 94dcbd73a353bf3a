// The only two places on disk the page may name: the media folder it opens clips from
// (`--media DIR`) and the output folder it renders into (`--output-dir DIR`). Names from the page
// are relative to them and checked here, with every link resolved: nothing outside the folder
// is ever read or written, whatever the name says. Knows nothing of HTTP or the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvhost/engine/whole_file.h"

namespace kvhost::serve {

struct MediaEntry {
  std::string name;    // relative, '/' between folders: "clip.mp4", "shots/frame.%04d.png"
  std::string kind;    // "still", "sequence" or "video"
  int64_t frames = 1;  // a sequence's files
};

// A clip resolved in the media folder. Its path is what every reader reads, and it stays the
// clip that was checked: a video or a still is read through the descriptor the check opened
// (ffmpeg too), each frame of a sequence is checked again as it is read (a link put there since
// that leads out is refused), whatever is renamed or linked in the folder meanwhile.
struct MediaClip {
  std::string path;                  // for the readers; valid while `hold` is
  std::string shown;                 // ROOT/NAME, for the command line and messages
  std::shared_ptr<const void> hold;  // copies share it
};

class MediaFolder {
 public:
  MediaFolder();
  // The folder, its links resolved, held open. Empty or one line.
  std::string Open(const std::string& dir);
  bool Enabled() const { return !root_.empty(); }
  const std::string& Root() const { return root_; }
  // `text` with the readers' paths written as the folder's own.
  std::string Shown(std::string text) const;
  // The private folder of the clips' links, once made; empty before.
  std::string LinksFolder() const;

  // The clips in the folder and in its folders one level down, by name: videos, stills, and
  // numbered files gathered into sequences. Hidden names and links leading out are left out.
  std::vector<MediaEntry> List(size_t most = 2000) const;

  // A name as List gives it to the clip inside the folder. Refused: absolute names, "..", "."
  // and hidden parts, backslashes, and anything whose real path (links followed) is not inside
  // the folder, or is not a file; a sequence's every frame is held to the same. Empty or one
  // line.
  std::string Resolve(const std::string& name, MediaClip& clip) const;

 private:
  struct Links;
  std::string root_;
  engine::HeldFolder held_;
  std::shared_ptr<Links> links_;  // a private folder of links to the descriptors held
};

class OutputFolder {
 public:
  // The folder, its links resolved; it must be a folder we can write to. Empty or one line.
  std::string Open(const std::string& dir);
  bool Enabled() const { return !root_.empty(); }
  const std::string& Root() const { return root_; }

  // The name a file is written under: the last part of what was asked for, each character but
  // letters, digits, '.', '-' and '_' made '_' (one frame field, %04d or ####, kept), no
  // leading dot, at most 120 characters, ending in the extension of a format render writes.
  // Empty or one line.
  std::string SafeName(const std::string& requested, std::string& safe) const;
  std::string PathOf(const std::string& safe) const { return root_ + "/" + safe; }

  // What writing `safe` would replace: the file, or a sequence's files of `numbers`. Something
  // there that is not a plain file (a folder, a link) is refused outright. Empty or one line.
  std::string Occupied(const std::string& safe, const std::vector<int64_t>& numbers,
                       std::vector<std::string>& existing) const;

 private:
  std::string root_;
};

// A private folder (mode 0700, made on first use, removed with this object) holding the files
// the page uploads, so that the jobs and ffmpeg can read them. Only the latest is kept.
class UploadFolder {
 public:
  UploadFolder() = default;
  ~UploadFolder();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // Writes `bytes` under a name of our own keeping the extension of `shownName` (when it is
  // one of a still or a video). Empty or one line.
  std::string Keep(std::string_view bytes, const std::string& shownName, std::string& path);
  // Removes every upload but `path`.
  void KeepOnly(const std::string& path);
  // The folder, once made; empty before.
  std::string Folder() const;

 private:
  mutable std::mutex mutex_;
  std::string dir_;
  unsigned counter_ = 0;
};

// True for the extensions of the still formats render writes (png, jpg, tif, exr, ...).
bool IsStillPath(const std::string& path);

}  // namespace kvhost::serve
