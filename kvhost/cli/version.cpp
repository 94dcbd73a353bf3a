// kvhost --version, the plug-in found beside kvhost, and the check every PLUGIN argument passes.
#include <cstdio>
#include <filesystem>

#include "kvhost/cli/subcommands.h"
#include "kvhost/core/registration.h"
#include "kvhost/core/whole_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvhost::cli {

namespace {

// An empty path means the system could not tell; PluginBesideKvhost then reports no plug-in.
std::filesystem::path ThisProgram() {
#ifdef _WIN32
  wchar_t name[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, name, sizeof name / sizeof name[0]);
  // A name too long for the buffer is cut and n equals the buffer's size, so that counts as
  // failure too.
  if (n == 0 || n >= sizeof name / sizeof name[0]) return {};
  return std::filesystem::path(std::wstring(name, n));
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

// Looks in the program's own directory, whatever the working directory is; "" when no regular file
// is there.
std::string PluginBesideKvhost() {
  const std::filesystem::path self = ThisProgram();
  if (self.empty()) return {};
  const std::filesystem::path beside = self.parent_path() / "Vizorel.kvx";
  std::error_code ec;
  // With ec, a failed lookup gives false instead of throwing.
  return std::filesystem::is_regular_file(beside, ec) ? beside.string() : std::string();
}

// As a CLI11 check, "" accepts the argument and other text is the error shown.
std::string CheckPluginFile(const std::string& path) {
  // Reading a FIFO or a device would wait for a writer, or forever.
  const std::string kind = SpecialFileKind(path);
  return kind.empty() ? std::string() : path + " is " + kind + ", not a plug-in library";
}

int PrintVersion(const std::string& named) {
  std::printf("kvhost %s\n", KVHOST_VERSION);
  const std::string plugin = named.empty() ? PluginBesideKvhost() : named;
  // Finding no plug-in still exits 0, since kvhost's own version was printed.
  if (plugin.empty()) {
    std::printf("plug-in: none beside kvhost (kvhost --version PLUGIN names one)\n");
    return 0;
  }
  // Comes before ReadRegistration so a FIFO or device is refused, not read.
  if (std::string e = CheckPluginFile(plugin); !e.empty()) return Fail(e);
  Registration record;
  if (std::string e = ReadRegistration(plugin, &record); !e.empty()) return Fail(e);
  std::printf("%s %s (%s)\n", record.name.empty() ? "plug-in" : record.name.c_str(),
              VersionWordText(record.effectVersion).c_str(), plugin.c_str());
  return 0;
}

}  // namespace kvhost::cli
