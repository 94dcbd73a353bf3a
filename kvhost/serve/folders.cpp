// Listing and resolving names in the media folder, and making names safe in the output folder.
#include "kvhost/serve/folders.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "kvhost/core/text.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::serve {

namespace fs = std::filesystem;

namespace {

// The folder's real path, or an error.
std::string RealFolder(const std::string& dir, const char* option, std::string& root) {
  std::error_code ec;
  // canonical follows every link and fails when nothing is there. Keeping the real path is what
  // lets Inside compare plain text.
  const fs::path real = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(real, ec))
    return option + std::string(" ") + dir + ": no such folder";
  root = real.string();
  return {};
}

// True when `real` (a real path) is `root` itself or lies inside it.
bool Inside(const std::string& root, const fs::path& real) {
  const std::string r = real.string();
  // A bare prefix is not enough: for root /srv/media, /srv/media2/a.mp4 shares the first 10
  // characters, but the next is 2 rather than a slash, so it is outside. Root / already ends in
  // its slash and takes any absolute path.
  return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
                       (root == "/" || r[root.size()] == '/'));
}

// The real path of a file inside `root`, or an error naming `shown`.
std::string RealFileInside(const std::string& root, const fs::path& path, const std::string& shown,
                           fs::path& real) {
  std::error_code ec;
  // Links are resolved before the test, so a link inside the folder that points elsewhere is
  // judged by where it ends.
  real = fs::canonical(path, ec);
  if (ec) return shown + ": no such file in the media folder";
  if (!Inside(root, real)) return shown + ": leads out of the media folder";
  if (!fs::is_regular_file(real, ec)) return shown + ": not a file";
  return {};
}

// "frame", "0042" from "frame0042"; no digits: empty.
std::pair<std::string, std::string> SplitNumber(const std::string& stem) {
  // Scans back from the end, so digits earlier in the name stay in the prefix: shot2_0042 gives
  // shot2_ and 0042.
  size_t at = stem.size();
  while (at > 0 && std::isdigit(static_cast<unsigned char>(stem[at - 1]))) --at;
  return {stem.substr(0, at), stem.substr(at)};
}

// Doubles each percent sign in the literal parts of a listed pattern, so 50%_ becomes 50%%_ and is
// not read as a frame field.
std::string EscapePercent(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

bool IsStillPath(const std::string& path) {
  static const char* const extensions[] = {".png", ".jpg", ".jpeg", ".tif", ".tiff",
                                           ".exr", ".bmp", ".dpx",  ".tga"};
  const std::string ext = AsciiLower(fs::path(path).extension().string());
  return std::find(std::begin(extensions), std::end(extensions), ext) != std::end(extensions);
}

// ---- media ----------------------------------------------------------------------------------

// The folder of links, mode 0700 in the system's temporary folder, and the links in it, each
// "/proc/PID/fd/N" of a descriptor held for a clip.
struct MediaFolder::Links {
  // Held by Resolve while it makes the folder and takes a number, so two clips cannot make two
  // folders or share a link name.
  std::mutex mutex;
  std::string dir;
  unsigned counter = 0;
  ~Links() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

namespace {

// One clip's descriptor and the link to it, which go together.
struct HeldClip {
  // Here -1 and an empty link mean not yet acquired, so a clip dropped halfway through Resolve
  // releases just what it got.
  int fd = -1;
  std::string link;
  ~HeldClip() {
    std::error_code ec;
    // The link goes before the descriptor closes; otherwise the number could be reused and the
    // link would lead to another file.
    if (!link.empty()) fs::remove(link, ec);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

MediaFolder::MediaFolder() : links_(std::make_shared<Links>()) {}

std::string MediaFolder::Open(const std::string& dir) {
  if (std::string e = RealFolder(dir, "--media", root_); !e.empty()) return e;
  if (std::string e = held_.Open(root_); !e.empty()) {
    // RealFolder has already set root_, so it is cleared on failure to keep Enabled false.
    root_.clear();
    return "--media " + e;
  }
  return {};
}

std::string MediaFolder::LinksFolder() const {
  std::lock_guard lock(links_->mutex);
  return links_->dir;
}

std::string MediaFolder::Shown(std::string text) const {
  text = held_.Shown(std::move(text));
  if (!links_->dir.empty())
    for (size_t at; (at = text.find(links_->dir + "/")) != std::string::npos;) {
      // "…/media-3.mp4" stands for the clip; its name is in the message already.
      size_t end = at + links_->dir.size() + 1;
      while (end < text.size() && text[end] != ':' && text[end] != ' ') ++end;
      text.replace(at, end - at, "the clip");
    }
  return text;
}

std::vector<MediaEntry> MediaFolder::List(size_t most) const {
  std::vector<MediaEntry> entries;
  if (!Enabled()) return entries;
  // Numbered stills by (folder, prefix, extension): their numbers' texts.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> numbered;
  std::vector<std::pair<std::string, std::string>> singles;  // name, kind
  size_t seen = 0;
  // A lambda cannot name itself, so visit is passed in as self. It descends only from depth 0,
  // which limits names to one folder level.
  auto visit = [&](const fs::path& folder, const std::string& prefix, int depth,
                   auto& self) -> void {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // seen is shared by both levels and counts hidden and unusable entries too, so a most of
      // 2000 stops the walk after 8000 entries, however few were clips.
      if (++seen > most * 4) return;
      const std::string leaf = it->path().filename().string();
      if (leaf.empty() || leaf[0] == '.') continue;
      std::error_code real_ec;
      const fs::path real = fs::canonical(it->path(), real_ec);
      if (real_ec || !Inside(root_, real)) continue;
      const std::string name = prefix + leaf;
      if (fs::is_directory(real, real_ec)) {
        if (depth == 0) self(it->path(), name + "/", depth + 1, self);
        continue;
      }
      if (!fs::is_regular_file(real, real_ec)) continue;
      if (media::IsVideoPath(leaf)) {
        singles.emplace_back(name, "video");
      } else if (IsStillPath(leaf)) {
        const fs::path p(leaf);
        auto [stem, digits] = SplitNumber(p.stem().string());
        // Names without a trailing number, or with ten or more digits in it, are listed as single
        // stills.
        if (digits.empty() || digits.size() > 9)
          singles.emplace_back(name, "still");
        else
          numbered[{prefix, stem, p.extension().string()}].push_back(digits);
      }
    }
  };
  visit(fs::path(root_), "", 0, visit);
  for (auto& [key, numbers] : numbered) {
    const auto& [folder, stem, ext] = key;
    if ((folder + stem + ext).find('#') != std::string::npos) continue;  // would read as a field
    if (numbers.size() == 1) {
      singles.emplace_back(folder + stem + numbers.front() + ext, "still");
      continue;
    }
    size_t shortest = 99, longest = 0;
    bool padded = false;
    for (const std::string& n : numbers) {
      shortest = std::min(shortest, n.size());
      longest = std::max(longest, n.size());
      padded = padded || (n.size() > 1 && n[0] == '0');
    }
    // The width comes from the shortest number: 08, 09, 10 and 100 give %02d, which prints 100 in
    // full. Numbers 9 and 10 differ in length without padding and give %d.
    const std::string field =
        shortest == longest || padded ? "%0" + std::to_string(shortest) + "d" : "%d";
    entries.push_back(MediaEntry{EscapePercent(folder + stem) + field + EscapePercent(ext),
                                 "sequence", static_cast<int64_t>(numbers.size())});
  }
  // A single file whose name reads as a frame field could not be opened by that name.
  for (auto& [name, kind] : singles)
    if (name.find_first_of("%#") == std::string::npos) entries.push_back(MediaEntry{name, kind, 1});
  // Sorting before the cut below makes the kept entries the first by name, not by the order the
  // folder was walked.
  std::sort(entries.begin(), entries.end(),
            [](const MediaEntry& a, const MediaEntry& b) { return a.name < b.name; });
  if (entries.size() > most) entries.resize(most);
  return entries;
}

std::string MediaFolder::Resolve(const std::string& name, MediaClip& clip) const {
  clip = MediaClip{};
  if (!Enabled()) return "no media folder: start kvhost serve with --media DIR";
  if (name.empty() || name.size() > 1000) return "no clip named";
  if (name.front() == '/') return name + ": names are relative to the media folder";
  // A std::string can carry a zero byte, at which system calls would stop, so the name checked and
  // the name opened would differ.
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return name + ": not a name in the media folder";
  for (size_t from = 0;;) {
    const size_t slash = name.find('/', from);
    // At the last part slash is npos and the length runs past the end, which substr cuts to the
    // rest. A doubled or trailing slash gives an empty part and is refused.
    const std::string part = name.substr(from, slash - from);
    if (part.empty() || part == "." || part == ".." || part[0] == '.')
      return name + ": not a name in the media folder";
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  const fs::path full = fs::path(root_) / name;
  if (media::MediaKindOf(name) == media::MediaKind::Sequence) {
    media::FramePattern pattern;
    if (std::string e = pattern.Parse(full.string()); !e.empty()) return name + ": " + e;
    std::vector<int64_t> numbers;
    if (std::string e = media::FindFrames(pattern, numbers); !e.empty())
      return name + ": no frames in the media folder";
    // Every frame is checked now, so a single one that leads out refuses the whole sequence.
    for (int64_t n : numbers) {
      fs::path real;
      const std::string shown = fs::path(pattern.PathOf(n)).lexically_relative(root_).string();
      if (std::string e = RealFileInside(root_, pattern.PathOf(n), shown, real); !e.empty())
        return e;
    }
    // Through the held folder: each frame's read checks it lies inside (OpenRegularFile).
    clip.path = held_.PathOf(name);
    clip.shown = full.string();
    clip.hold = std::make_shared<HeldFolder>(held_);
    return {};
  }
  fs::path real;
  if (std::string e = RealFileInside(root_, full, name, real); !e.empty()) return e;
  // The file opened once, checked to lie inside as the open found it, and read through that
  // descriptor by everyone: a link named like the clip, in a folder only this process writes.
  auto held = std::make_shared<HeldClip>();
  // The engine's message is matched by its exact words; changing them there would lose the media
  // folder's wording here. held already owns the descriptor, so every later return closes it.
  if (std::string e = OpenRegularFile(held_.PathOf(name), held->fd, "a clip"); !e.empty())
    return name + ": " + (e == "leads out of its folder" ? "leads out of the media folder" : e);
  {
    std::lock_guard lock(links_->mutex);
    if (links_->dir.empty()) {
      std::error_code ec;
      std::string templ = (fs::temp_directory_path(ec) / "kvhost-media-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr)
        return name + ": cannot make a folder to read it from";
      links_->dir = templ;
    }
    // A fresh number keeps two openings of one clip apart, and the extension stays because tests
    // such as IsStillPath go by it.
    held->link = links_->dir + "/media-" + std::to_string(++links_->counter) +
                 AsciiLower(fs::path(name).extension().string());
  }
  // The process number is spelled out because ffmpeg, as another process, would find its own
  // descriptors under /proc/self.
  const std::string target =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held->fd);
  if (::symlink(target.c_str(), held->link.c_str()) != 0) {
    // No link was made, so the destructor must not remove that name; it still closes the
    // descriptor.
    held->link.clear();
    return name + ": cannot be held open for reading";
  }
  clip.path = held->link;
  clip.shown = full.string();
  // Comes after clip.path is set, as the move leaves held null. When the last copy of hold goes,
  // the link and the descriptor go too.
  clip.hold = std::move(held);
  return {};
}

// ---- output ---------------------------------------------------------------------------------

std::string OutputFolder::Open(const std::string& dir) {
  if (std::string e = RealFolder(dir, "--output-dir", root_); !e.empty()) return e;
  if (::access(root_.c_str(), W_OK) != 0) {
    const std::string e = "--output-dir " + dir + ": the folder is not writable";
    root_.clear();
    return e;
  }
  return {};
}

std::string OutputFolder::SafeName(const std::string& requested, std::string& safe) const {
  if (!Enabled())
    return "rendering to a file needs an output folder: start kvhost serve with --output-dir DIR";
  std::string leaf = requested;
  // Both kinds of slash end a folder part, so out\a.png gives a.png; a name ending in a slash
  // leaves nothing and is refused further down.
  if (const size_t slash = leaf.find_last_of("/\\"); slash != std::string::npos)
    leaf.erase(0, slash + 1);
  std::string out;
  bool field = false;
  for (size_t i = 0; i < leaf.size(); ++i) {
    const char c = leaf[i];
    // One frame field, as the sequence reader writes it: %d, %0Nd or a run of '#'.
    if (!field && c == '%') {
      // The bound allows at most two digits, and a width needs a leading zero: %04d is kept, while
      // %12d falls through and becomes _12d.
      size_t j = i + 1;
      while (j < leaf.size() && std::isdigit(static_cast<unsigned char>(leaf[j])) && j - i < 3) ++j;
      if (j < leaf.size() && leaf[j] == 'd' && (j == i + 1 || leaf[i + 1] == '0')) {
        out += leaf.substr(i, j - i + 1);
        field = true;
        i = j;
        continue;
      }
    }
    if (!field && c == '#') {
      // At most nine marks form the field; a tenth falls through and becomes an underscore. i is
      // left on the last mark, as the loop adds one.
      size_t j = i;
      while (j < leaf.size() && leaf[j] == '#' && j - i < 9) ++j;
      out += std::string(j - i, '#');
      field = true;
      i = j - 1;
      continue;
    }
    const bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    // isalnum depends on the locale, so bytes from 128 up are replaced by a separate test; a
    // two-byte UTF-8 letter becomes two underscores.
    out += plain && static_cast<unsigned char>(c) < 128 ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.front() = '_';
  if (out.size() > 120) return "the file name is longer than 120 characters";
  // Runs after leading dots are replaced: .png has become _png, has no extension and is refused.
  const std::string ext = AsciiLower(fs::path(out).extension().string());
  const bool video = media::IsVideoPath(out);
  if (ext.empty() || fs::path(out).stem().string().empty() || (!video && !IsStillPath(out)))
    return (requested.empty() ? std::string("the file") : requested) +
           ": name a file of a format render writes (.mp4, .mov, .mkv, .webm, .png, .jpg, "
           ".tif, .exr, ...)";
  if (video && field) return out + ": a video is one file; a frame field is for image sequences";
  safe = out;
  return {};
}

std::string OutputFolder::Occupied(const std::string& safe, const std::vector<int64_t>& numbers,
                                   std::vector<std::string>& existing) const {
  existing.clear();
  std::vector<std::string> names;
  if (media::MediaKindOf(safe) == media::MediaKind::Sequence) {
    media::FramePattern pattern;
    if (std::string e = pattern.Parse(safe); !e.empty()) return e;
    for (int64_t n : numbers) names.push_back(pattern.PathOf(n));
  } else {
    names.push_back(safe);
  }
  for (const std::string& name : names) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is refused as something in the way even when
    // it points to a plain file.
    const fs::file_status status = fs::symlink_status(PathOf(name), ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (status.type() != fs::file_type::regular)
      return name + ": something other than a file is in the way in the output folder";
    existing.push_back(name);
  }
  return {};
}

// ---- uploads --------------------------------------------------------------------------------

UploadFolder::~UploadFolder() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string UploadFolder::Folder() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

std::string UploadFolder::Keep(std::string_view bytes, const std::string& shownName,
                               std::string& path) {
  // Held to the end of the write, so KeepOnly cannot remove an upload half written.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (dir_.empty()) {
    std::string templ = (fs::temp_directory_path(ec) / "kvhost-serve-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return "cannot make a folder for the upload";
    dir_ = templ;
  }
  std::string ext = AsciiLower(fs::path(shownName).extension().string());
  // Only the extension is taken from the page's name, and only a known one: notes.txt is kept as,
  // say, upload-3 with no extension.
  if (!media::IsVideoPath("upload" + ext) && !IsStillPath("upload" + ext)) ext.clear();
  path = dir_ + "/upload-" + std::to_string(++counter_) + ext;
  // The x flag makes fopen fail if the name exists, so nothing there is overwritten.
  FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) return "cannot keep the upload";
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the test so that the file is closed even after a short write, and
  // because buffered bytes may fail only then.
  if (std::fclose(file) != 0 || !written) {
    fs::remove(path, ec);
    return "cannot keep the upload (is the disk full?)";
  }
  return {};
}

void UploadFolder::KeepOnly(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  std::error_code ec;
  // Paths are compared as text, so path must be spelled as Keep returned it; an empty path removes
  // every upload.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().string() != path) fs::remove(it->path(), ec);
}

}  // namespace kvhost::serve
