// Temporary names beside their destination, what may stand at the destination, and the
// write-then-rename of a whole file.
#include "kvhost/engine/whole_file.h"

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kvhost::engine {

namespace fs = std::filesystem;

namespace {

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// What a file that is not a regular one is, as the refusal names it.
const char* KindOfSpecialFile(fs::file_type type) {
  // A symbolic link has no case of its own: it would fall to the default, so ResolveOutputTarget
  // deals with links before it asks for a name here.
  switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::fifo: return "a FIFO (named pipe)";
    case fs::file_type::socket: return "a socket";
    default: return "something other than a file";
  }
}

// Zero is the case where a stream failed without any system call setting errno; strerror would
// then describe success.
std::string SystemError(int error) {
  return error != 0 ? std::strerror(error) : std::string("the system gave no reason");
}

#ifndef _WIN32
// Translates a POSIX mode to the library's file type, so that a descriptor looked at with fstat is
// named by the same KindOfSpecialFile as a path looked at with std::filesystem.
fs::file_type TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}

// The descriptor's own name for children too: /proc/self would be theirs.
std::string DescriptorPath(int fd) {
  return "/proc/" + std::to_string(ProcessId()) + "/fd/" + std::to_string(fd);
}
#endif

std::string Leaf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

std::string CheckNoControlCharacters(std::string_view text, const std::string& what) {
  for (char ch : text) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, below 0x20, and every
    // accented name would be refused. As unsigned it is 195 and passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return what + " \"" + PrintableText(text) +
             "\" holds a control character (a newline, a tab, ...), which a script or a log "
             "line would not carry as it is; rename it";
  }
  return {};
}

#ifndef _WIN32
namespace {

// The real path of what a descriptor has open, as the kernel names it.
std::string OpenedPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating zero, so the length comes from n alone. A result that fills the
  // whole buffer may have been cut off and counts as unknown, as a failure does: both give an
  // empty string, which OpenRegularFile turns into a refusal.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

// The held folder's descriptor when `path` goes through an anchor of this process's, else -1.
int AnchorIn(const std::string& path) {
  const std::string prefix = "/proc/" + std::to_string(ProcessId()) + "/fd/";
  if (path.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t at = prefix.size();
  int fd = 0;
  // The bound on fd stops the digits before the int can overflow. A longer number leaves a digit
  // where the slash is expected and so gives -1. With process 812, "/proc/812/fd/9/a.png" gives 9,
  // while "/proc/812/fd/9" alone gives -1, as it names nothing inside the folder.
  while (at < path.size() && path[at] >= '0' && path[at] <= '9' && fd < 1000000)
    fd = fd * 10 + (path[at++] - '0');
  return at > prefix.size() && at < path.size() && path[at] == '/' ? fd : -1;
}

}  // namespace

// Opens first and examines the descriptor afterwards, so the checks concern the very file that
// will be read, whatever happens to its name meanwhile. On success the caller owns fd and must
// close it; on failure fd is -1. The returned reason leaves out the path, which the caller puts in
// front.
std::string OpenRegularFile(const std::string& path, int& fd, const char* what, Links links) {
  // O_NONBLOCK: opening a FIFO with no writer would wait for one.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    // Without Links::Refuse the same error means a chain of links that is too long, so it goes to
    // the general message below.
    if (errno == ELOOP && links == Links::Refuse)
      return std::string("is a symbolic link, not ") + what + " (no link is followed here)";
    if (errno == ENXIO) return std::string("is a socket, not ") + what;
    return "cannot be opened for reading: " + SystemError(errno);
  }
  struct stat st;
  std::string e;
  if (::fstat(fd, &st) != 0)
    e = "cannot be read: " + SystemError(errno);
  else if (!S_ISREG(st.st_mode))
    e = std::string("is ") + KindOfSpecialFile(TypeOfMode(st.st_mode)) + ", not " + what;
  if (e.empty()) {
    // O_NOFOLLOW covers only the last part of a path, so a link or ".." further up could still
    // lead out of a held folder. The kernel's names for both descriptors settle it: the file's
    // must start with the folder's and continue with a slash. For the folder "/a/b", "/a/b/x"
    // passes and "/a/bc/x" does not. The root is excepted because its name already ends in the
    // slash.
    if (const int held = AnchorIn(path); held >= 0) {
      const std::string folder = OpenedPath(held), file = OpenedPath(fd);
      if (folder.empty() || file.size() <= folder.size() ||
          file.compare(0, folder.size(), folder) != 0 ||
          (folder != "/" && file[folder.size()] != '/'))
        e = "leads out of its folder";
    }
  }
  if (!e.empty()) {
    ::close(fd);
    // The caller must not be left with the number of a closed descriptor, which the system may
    // hand out again for another file.
    fd = -1;
    return e;
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}
#endif

// Reads the file whole or not at all: bytes is emptied first and again after a failure, and a file
// larger than most is refused. Every message starts with the path.
std::string ReadRegularFile(const std::string& path, size_t most, std::string& bytes,
                            const char* what, Links links) {
  bytes.clear();
#ifdef _WIN32
  (void)links;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return path + ": no such file";
  if (status.type() != fs::file_type::regular)
    return path + ": is " + KindOfSpecialFile(status.type()) + ", not " + what;
  if (fs::file_size(path, ec) > most) return path + ": too large for " + what;
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read";
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  // The file may have grown between the size query and the read, so the bound is tested again on
  // what was really read.
  if (bytes.size() > most) return path + ": too large for " + what;
  return {};
#else
  int fd = -1;
  if (std::string e = OpenRegularFile(path, fd, what, links); !e.empty()) return path + ": " + e;
  struct stat st;
  std::string e;
  if (::fstat(fd, &st) != 0) {
    e = path + ": cannot be read: " + SystemError(errno);
  } else if (static_cast<uintmax_t>(st.st_size) > most) {
    e = path + ": too large for " + what + " (" + std::to_string(st.st_size) + " bytes, at most " +
        std::to_string(most) + ")";
  } else {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // One read may return less than asked for, and a signal may interrupt it, hence the loop. It
    // stops at the size fstat gave, so a file that grows meanwhile cannot push the result past
    // most.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = path + ": cannot be read: " + SystemError(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);  // a file that shrank meanwhile is what it is now
  }
  ::close(fd);
  if (!e.empty()) bytes.clear();
  return e;
#endif
}

std::string TemporaryNameBeside(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  const fs::path p(path);
  // The counter keeps names apart within the process and the process id between processes. In
  // process 812 with the counter at 3, "out/clip.mp4" gives "out/.clip.kvtmp812-3.mp4". The
  // extension stays last for writers that choose a format by it, and the same folder lets the
  // final rename stay on one file system.
  std::string name = "." + p.stem().string() + ".kvtmp" + std::to_string(ProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + p.extension().string();
  return (p.parent_path() / name).string();
}

std::string CheckOutputFolder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  // A bare name such as "clip.mp4" has an empty parent path, which is_directory would not take for
  // the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return path + ": output folder " + folder.string() + " does not exist";
  return {};
}

// Finds the name that the final rename must replace. With Links::Refuse that is the path itself,
// which must be missing or a regular file. Otherwise links are followed to their end, so the
// rename replaces the file a link leads to and the link stays. target is set only on success.
std::string ResolveOutputTarget(const std::string& path, std::string& target, Links links) {
  if (links == Links::Refuse) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::symlink)
      return path + ": is a symbolic link; nothing is written through a link here";
    if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
      if (ec) return path + ": cannot look at it: " + ec.message();
      return path + ": is " + KindOfSpecialFile(status.type()) +
             "; only a regular file is replaced";
    }
    if (std::string e = CheckOutputFolder(path); !e.empty()) return e;
    target = path;
    return {};
  }
  fs::path at(path);
  // The same bound on a chain of links as the system's own path lookup.
  for (int links = 0;; ++links) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    // Tested before ec, because a missing name may set ec as well. Missing is fine here: the
    // output is new, or a link points at a file yet to be made.
    if (status.type() == fs::file_type::not_found) break;
    if (ec) return path + ": cannot look at " + at.string() + ": " + ec.message();
    if (status.type() == fs::file_type::regular) break;
    if (status.type() != fs::file_type::symlink)
      return path + ": " + (at.string() == path ? "is " : "leads to " + at.string() + ", ") +
             KindOfSpecialFile(status.type()) + "; only a regular file is replaced";
    // Links 0 to 39 are followed; a 41st link in the chain is refused, which also ends a loop of
    // links.
    if (links == 40) return path + ": too many levels of symbolic links";
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return path + ": cannot read the link " + at.string() + ": " + ec.message();
    // A relative link counts from the folder that holds it: "/a/b/out.png" pointing to
    // "../c/x.png" becomes "/a/b/../c/x.png".
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  if (std::string e = CheckOutputFolder(at.string()); !e.empty())
    return at.string() == path ? e : path + ": links to " + e;
  target = at.string();
  return {};
}

// Follows links, unlike the checks in ResolveOutputTarget. Empty means regular, missing or without
// a status, so an empty result does not prove that the file exists.
std::string SpecialFileKind(const std::string& path) {
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (type == fs::file_type::regular || type == fs::file_type::not_found ||
      type == fs::file_type::none)
    return {};
  return KindOfSpecialFile(type);
}

// Settles where the output goes before anything is written. The place, or a copy of it, must live
// until the temporary file has been committed or removed, since it holds the private folder open.
std::string PlaceOutput(const std::string& path, Links links, OutputPlace& place) {
  place = OutputPlace{};
  place.path = path;
  place.links = links;
  if (std::string e = ResolveOutputTarget(path, place.target, links); !e.empty()) return e;
#ifndef _WIN32
  if (links == Links::Refuse) {
    // mkdir makes a new folder or fails; opened without following a link, and checked to be
    // this user's and closed to others, in case another writer swapped it in meanwhile.
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    for (int tries = 0;; ++tries) {
      // Only the leaf of the generated name is used. Each try advances the counter, so a name
      // already taken is not tried again.
      const fs::path made = folder / fs::path(TemporaryNameBeside("kvprivate")).filename();
      if (::mkdir(made.c_str(), 0700) != 0) {
        if (errno == EEXIST && tries < 8) continue;
        return path + ": cannot make a private folder beside it: " + SystemError(errno);
      }
      const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      // No bit for group or others may be set: 0700 & 077 is 0, while 0750 & 077 is 050 and is
      // refused.
      if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (fd >= 0) ::close(fd);
        return path + ": the private folder beside it was tampered with";
      }
      place.privateFolder = DescriptorPath(fd);
      // The folder goes when the last copy of the place lets go of it; empty by then, unless
      // a write left its temporary file (it is removed with it).
      place.privateHandle = std::shared_ptr<const int>(new int(fd), [made](const int* held) {
        std::error_code ec;
        // Entries are reached through the held descriptor, not the folder's name, so the clearing
        // stays in the folder that was opened even if the name now stands for another. The closing
        // slash makes the lookup go through the descriptor's link into the folder.
        const fs::path inside = DescriptorPath(*held) + "/";
        for (fs::directory_iterator it(inside, ec), end; !ec && it != end; it.increment(ec))
          fs::remove(inside / it->path().filename(), ec);
        ::rmdir(made.c_str());
        ::close(*held);
        delete held;
      });
      break;
    }
  }
#endif
  return {};
}

// Whatever was held before is let go first, so after a failure the anchor is empty. On success,
// paths built on the anchor keep reaching the same folder even if it is renamed.
std::string HeldFolder::Open(const std::string& folder, bool create) {
  name_ = folder;
  handle_.reset();
  anchor_.clear();
#ifdef _WIN32
  (void)create;
  std::error_code ec;
  if (create && !fs::exists(folder, ec)) fs::create_directory(folder, ec);
  if (!fs::is_directory(folder, ec)) return folder + ": no such folder";
  anchor_ = folder;
  handle_ = std::make_shared<const int>(-1);
  return {};
#else
  if (create && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return folder + ": cannot make the folder: " + SystemError(errno);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because lstat below may overwrite errno. The lstat is there because the error of the
    // open does not reliably tell a link from another thing that is not a folder.
    const int error = errno;
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return folder +
             ": is a symbolic link; kvhost keeps this folder itself and follows no "
             "link to it";
    if (error == ENOENT) return folder + ": no such folder";
    if (error == ENOTDIR) return folder + ": is not a folder";
    return folder + ": cannot open the folder: " + SystemError(error);
  }
  anchor_ = DescriptorPath(fd);
  handle_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);
    delete held;
  });
  return {};
#endif
}

// Turns the descriptor paths in a message back into the folder name the user gave.
std::string HeldFolder::Shown(std::string text) const {
  if (anchor_.empty() || anchor_ == name_) return text;
  for (size_t at = text.find(anchor_); at != std::string::npos; at = text.find(anchor_, at)) {
    const size_t end = at + anchor_.size();
    // "/proc/1/fd/7" is not "/proc/1/fd/71".
    if (end < text.size() && text[end] != '/') {
      at = end;
      continue;
    }
    text.replace(at, anchor_.size(), name_);
    // Goes on after the inserted name, so a name that itself contains the anchor is not replaced
    // again without end.
    at += name_.size();
  }
  return text;
}

std::string TemporaryNameFor(const OutputPlace& place) {
  if (place.privateFolder.empty()) return TemporaryNameBeside(place.target);
  // The temporary file takes its name from the target's leaf but lies in the private folder, for
  // example "/proc/812/fd/9/.clip.kvtmp812-5.mp4". That folder is beside the target, so the rename
  // still works.
  return TemporaryNameBeside(place.privateFolder + "/" + Leaf(place.target));
}

// The last step of a write: temp must be complete and closed. A failure here removes it, so the
// caller has nothing to clean up.
std::string CommitTemporary(const OutputPlace& place, const std::string& temp, const char* what) {
  std::error_code ec;
  if (place.links == Links::Refuse) {
    // A link made at the name while the file was written is not followed, nor replaced.
    const fs::file_status status = fs::symlink_status(place.target, ec);
    if (status.type() == fs::file_type::symlink) {
      RemoveTemporary(temp);
      return place.path + ": a symbolic link was put in its place while " + what +
             " was written; it is left as it is and nothing was written through it";
    }
  }
  fs::rename(temp, place.target, ec);
  if (ec) {
    const std::string why = ec.message();
    RemoveTemporary(temp);
    return place.path + ": cannot move " + what + " into place: " + why;
  }
  return {};
}

void RemoveTemporary(const std::string& temp) {
  if (temp.empty()) return;
  std::error_code ec;
  fs::remove(temp, ec);
}

// Compares the files, not the spelling, so hard links and different paths to one file count as the
// same. If either cannot be looked at, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Readers of the target see the old content or the new, not a half-written file, because the bytes
// go to a temporary file that is renamed only after a good close.
std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what,
                           Links links) {
  OutputPlace place;
  if (std::string e = PlaceOutput(path, links, place); !e.empty()) return e;
  const std::string temp = TemporaryNameFor(place);
  std::error_code ec;
  // The reason arrives as a finished string, made from errno before the removal here can change
  // it.
  auto fail = [&](const std::string& why) {
    fs::remove(temp, ec);
    return path + ": cannot write " + what + ": " + why;
  };
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(SystemError(errno));
  // Cleared so that an old error is not reported as the cause if the stream fails without setting
  // errno.
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The buffered bytes reach the file at close; a full disk shows there.
  out.close();
  // The stream keeps its failure state, so this one test covers both the write and the close.
  if (out.fail()) return fail(SystemError(errno));
  return CommitTemporary(place, temp, what);
}

}  // namespace kvhost::engine
