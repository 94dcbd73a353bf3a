// Temporary names beside their destination, what may stand at the destination, and the
// write-then-rename of a whole file.
#include "kvhost/engine/whole_file.h"

#ifdef _WIN32
#include <process.h>
#else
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
  switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::fifo: return "a FIFO (named pipe)";
    case fs::file_type::socket: return "a socket";
    default: return "something other than a file";
  }
}

// errno can still be 0 after a stream failure, and strerror would then describe a success.
std::string SystemError(int error) {
  return error != 0 ? std::strerror(error) : std::string("the system gave no reason");
}

}  // namespace

// The process id separates programs and the atomic counter separates calls within one, threads
// included. For "out/clip.png" in process 1234, the first call gives "out/.clip.kvtmp1234-0.png".
// Staying in the same folder lets the later rename work as a plain move.
std::string TemporaryNameBeside(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  const fs::path p(path);
  std::string name = "." + p.stem().string() + ".kvtmp" + std::to_string(ProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + p.extension().string();
  return (p.parent_path() / name).string();
}

std::string CheckOutputFolder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  // A bare file name has an empty parent, which is_directory would not accept as the current
  // folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return path + ": output folder " + folder.string() + " does not exist";
  return {};
}

// Follows links by hand to the file they end at, so that the rename in WriteWholeFile replaces
// that file and leaves the links in place. `target` is set only on success, and may name a file
// that does not exist yet.
std::string ResolveOutputTarget(const std::string& path, std::string& target) {
  fs::path at(path);
  // The same bound on a chain of links as the system's own path lookup.
  for (int links = 0;; ++links) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    // Tested before `ec`, because a missing file may come with an error code although it is a fine
    // destination.
    if (status.type() == fs::file_type::not_found) break;
    if (ec) return path + ": cannot look at " + at.string() + ": " + ec.message();
    if (status.type() == fs::file_type::regular) break;
    if (status.type() != fs::file_type::symlink)
      return path + ": " + (at.string() == path ? "is " : "leads to " + at.string() + ", ") +
             KindOfSpecialFile(status.type()) + "; only a regular file is replaced";
    // Forty links are followed and one more is refused, which also ends a chain that loops.
    if (links == 40) return path + ": too many levels of symbolic links";
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return path + ": cannot read the link " + at.string() + ": " + ec.message();
    // A relative link counts from the folder of the link: "a/cur" pointing to "b.json" leads to
    // "a/b.json".
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  if (std::string e = CheckOutputFolder(at.string()); !e.empty())
    return at.string() == path ? e : path + ": links to " + e;
  target = at.string();
  return {};
}

// Follows links, unlike the check above. A missing file and one whose status cannot be read both
// give an empty text.
std::string SpecialFileKind(const std::string& path) {
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (type == fs::file_type::regular || type == fs::file_type::not_found ||
      type == fs::file_type::none)
    return {};
  return KindOfSpecialFile(type);
}

// A path that does not exist makes `equivalent` set the error, which counts as not the same.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Writes everything to a temporary file and renames it over the target last, so a failed write
// leaves the old file untouched.
std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what) {
  std::string target;
  if (std::string e = ResolveOutputTarget(path, target); !e.empty()) return e;
  const std::string temp = TemporaryNameBeside(target);
  std::error_code ec;
  auto fail = [&](const std::string& why) {
    fs::remove(temp, ec);
    return path + ": cannot write " + what + ": " + why;
  };
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(SystemError(errno));
  // Cleared so that a reason read after close does not come from an earlier, unrelated call.
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The buffered bytes reach the file at close; a full disk shows there.
  out.close();
  // The stream's error state is kept from write through close, so one test covers both.
  if (out.fail()) return fail(SystemError(errno));
  fs::rename(temp, target, ec);
  if (ec) {
    // The message is taken first because the remove below reuses `ec`.
    const std::string why = ec.message();
    fs::remove(temp, ec);
    return path + ": cannot move " + what + " into place: " + why;
  }
  return {};
}

}  // namespace kvhost::engine
