// A minimal frei0r host for the tests: loads a filter with dlopen and calls it as the frei0r
// header describes, on packed RGBA frames in memory (R, G, B, A bytes, top row first). Knows
// nothing of the filter it loads beyond what f0r_get_plugin_info and f0r_get_param_info say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace frei0r_test {

using Rgba = std::vector<uint8_t>;

class Plugin {
 public:
  // f0r_init has been called and succeeded; null with a line in *error otherwise.
  static std::unique_ptr<Plugin> Load(const std::string& path, std::string* error);
  ~Plugin();  // f0r_deinit, then dlclose
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const f0r_plugin_info_t& Info() const { return info_; }
  const std::vector<f0r_param_info_t>& Params() const { return params_; }
  int Index(const std::string& name) const;  // -1 when there is none such

 private:
  friend class Instance;
  Plugin() = default;
  void* library_ = nullptr;
  f0r_plugin_info_t info_{};
  std::vector<f0r_param_info_t> params_;

  int (*init_)() = nullptr;
  void (*deinit_)() = nullptr;
  void (*getPluginInfo_)(f0r_plugin_info_t*) = nullptr;
  void (*getParamInfo_)(f0r_param_info_t*, int) = nullptr;
  f0r_instance_t (*construct_)(unsigned int, unsigned int) = nullptr;
  void (*destruct_)(f0r_instance_t) = nullptr;
  void (*setParamValue_)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*getParamValue_)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update_)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
  void (*update2_)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*,
                   uint32_t*) = nullptr;
};

// A setting as a host passes it: a double or a string for the parameter of that name.
struct Setting {
  std::string name;
  bool isText = false;
  double number = 0;
  std::string text;
};
Setting Number(const std::string& name, double value);
Setting Text(const std::string& name, const std::string& value);

class Instance {
 public:
  Instance(const Plugin& plugin, int width, int height);  // valid() says whether it was made
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Valid() const { return handle_ != nullptr; }
  void Set(const Setting& setting);  // the parameter must exist
  double GetNumber(const std::string& name);
  std::string GetText(const std::string& name);
  // A frame through f0r_update (or f0r_update2 with no second and third input).
  Rgba Update(const Rgba& input, double time = 0, bool update2 = false);
  // The same frame rendered into the buffer that holds it.
  void UpdateInPlace(Rgba& frame, double time = 0);

 private:
  const Plugin& plugin_;
  f0r_instance_t handle_ = nullptr;
  int width_;
  int height_;
};

// A test frame: colour varying across and down, alpha ramping 0 to 255 across the frame, so
// that a misplaced pixel, a swapped channel or premultiplied alpha all change bytes.
Rgba PatternFrame(int width, int height, int seed = 0);

}  // namespace frei0r_test
