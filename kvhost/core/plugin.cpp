// Plug-in loading through the operating system's loader. Explains a refusal from the file's
// headers before asking the loader, so each failure gets its own line.
#include "kvhost/core/plugin.h"

#include <filesystem>
#include <vector>

#include "kvhost/core/binary_format.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvhost {
namespace {

#if defined(_WIN32)
constexpr BinaryFormat NativeFormat = BinaryFormat::Pe;
constexpr const char* NativeName = "a Windows DLL";
#else
constexpr BinaryFormat NativeFormat = BinaryFormat::Elf;
constexpr const char* NativeName = "an ELF shared object";
#endif

}  // namespace

std::unique_ptr<Plugin> Plugin::Open(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    *error = path + ": no such file";
    return nullptr;
  }
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory, not a library";
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  if (std::string e = ReadWholeFile(path, &bytes); !e.empty()) {
    *error = e;
    return nullptr;
  }
  const BinaryInfo info = InspectBinary(bytes);
  if (info.format == BinaryFormat::Unknown) {
    *error = path + ": not a library (neither ELF nor PE)";
    return nullptr;
  }
  if (!info.x86_64) {
    *error = path + ": wrong architecture: " + info.architecture + ", need x86-64";
    return nullptr;
  }
  if (info.format != NativeFormat) {
    *error = path + ": wrong format: " +
             (info.format == BinaryFormat::Pe ? "a Windows DLL" : "an ELF shared object") +
             ", this kvhost loads " + NativeName;
    return nullptr;
  }
  if (!info.library) {
    *error = path + ": not a library (an executable program)";
    return nullptr;
  }

  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->path_ = path;
#if defined(_WIN32)
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) {
    *error = path + ": the loader refused it (error " + std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  plugin->library_ = module;
  FARPROC symbol = ::GetProcAddress(module, "FilterMain");
  plugin->entry_ = reinterpret_cast<kv::FilterMainFn>(reinterpret_cast<void*>(symbol));
#else
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = path + ": the loader refused it: " + (why ? why : "unknown reason");
    return nullptr;
  }
  plugin->library_ = handle;
  plugin->entry_ = reinterpret_cast<kv::FilterMainFn>(::dlsym(handle, "FilterMain"));
#endif
  if (plugin->entry_ == nullptr) {
    *error = path + ": no FilterMain export";
    return nullptr;
  }
  return plugin;
}

Plugin::~Plugin() {
  if (library_ == nullptr) return;
#if defined(_WIN32)
  ::FreeLibrary(static_cast<HMODULE>(library_));
#else
  ::dlclose(library_);
#endif
}

}  // namespace kvhost
