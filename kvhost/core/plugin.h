// Loading an effect library and finding its entry point, with one clear line for each way a
// file can fail to be one. dlopen on Linux, LoadLibrary on Windows; nothing else is resolved.
#pragma once

#include <memory>
#include <string>

#include "host/entry_point.h"

namespace kvhost {

class Plugin {
 public:
  // Returns the loaded plug-in, or null with one line in *error: missing file, not a library,
  // wrong architecture or format for this build of kvhost, no FilterMain, or the loader's word.
  static std::unique_ptr<Plugin> Open(const std::string& path, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  kv::FilterMainFn Entry() const { return entry_; }
  const std::string& Path() const { return path_; }

 private:
  Plugin() = default;
  void* library_ = nullptr;
  kv::FilterMainFn entry_ = nullptr;
  std::string path_;
};

}  // namespace kvhost
