// Temporary names beside their destination, and the write-then-rename of a whole file.
#include "kvhost/engine/whole_file.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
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

}  // namespace

std::string TemporaryNameBeside(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  const fs::path p(path);
  std::string name = "." + p.stem().string() + ".kvtmp" + std::to_string(ProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + p.extension().string();
  return (p.parent_path() / name).string();
}

std::string CheckOutputFolder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return path + ": output folder " + folder.string() + " does not exist";
  return {};
}

std::string WriteWholeFile(const std::string& path, std::string_view bytes, const char* what) {
  if (std::string e = CheckOutputFolder(path); !e.empty()) return e;
  const std::string temp = TemporaryNameBeside(path);
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return path + ": cannot write " + what;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return path + ": cannot move " + what + " into place";
  }
  return {};
}

}  // namespace kvhost::engine
