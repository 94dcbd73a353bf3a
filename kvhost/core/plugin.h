// Loading an effect library and finding its entry point, with one clear line for each way a
// file can fail to be one. dlopen on Linux, LoadLibraryEx on Windows; nothing else is resolved.
// The path is made absolute first, so the loader's search path (LD_LIBRARY_PATH, the Windows
// DLL search order) never picks another file by the same name; the bytes the header checks and
// the registration record come from are read from one open file, and the library the loader
// mapped is checked to be made of those bytes.
#pragma once

#include <memory>
#include <string>

#include "host/entry_point.h"
#include "kvhost/core/registration.h"

namespace kvhost {

class Plugin {
 public:
  // Returns the loaded plug-in, or null with one line in *error: missing file, not a regular
  // file, not a library, wrong architecture or format for this build of kvhost, another file
  // under the name by the time the loader opened it, no FilterMain, or the loader's word.
  static std::unique_ptr<Plugin> Open(const std::string& path, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  kv::FilterMainFn Entry() const { return entry_; }
  const std::string& Path() const { return path_; }  // as given
  // The registration record of the loaded file; null when it has none that reads, and then
  // RecordError() says why in one line naming the file.
  const Registration* Record() const { return recordError_.empty() ? &record_ : nullptr; }
  const std::string& RecordError() const { return recordError_; }

 private:
  Plugin() = default;
  void* library_ = nullptr;
  kv::FilterMainFn entry_ = nullptr;
  std::string path_;
  Registration record_;
  std::string recordError_;
};

// The path a plug-in is loaded from: `path` made absolute against the current directory,
// unchanged otherwise (a link stays a link). "" when it cannot be.
std::string AbsolutePluginPath(const std::string& path);

}  // namespace kvhost
