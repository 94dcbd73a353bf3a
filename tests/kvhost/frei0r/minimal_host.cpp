// The tests' frei0r host: dlopen, the frei0r calls, raw RGBA frames.
#include "tests/kvhost/frei0r/minimal_host.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace frei0r_test {
namespace {

// Turns a shared library into callable frei0r functions and runs them on RGBA byte vectors. Load
// binds the entry points by name, initialises the plugin and copies its parameter descriptions; an
// Instance then constructs one renderer at a fixed size. Instances keep a reference to the Plugin
// and call through its pointers, so the Plugin must outlive them. Settings travel by name, which
// Index turns into the parameter number that frei0r expects.
template <typename F>
bool Resolve(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

}  // namespace

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string* error) {
  std::unique_ptr<Plugin> p(new Plugin);
  // RTLD_NOW reports unresolved functions here through dlerror rather than at a later call;
  // RTLD_LOCAL keeps the plugin's f0r_ names from resolving symbols in libraries loaded later.
  p->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->library_ == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  void* l = p->library_;
  if (!Resolve(l, "f0r_init", &p->init_) || !Resolve(l, "f0r_deinit", &p->deinit_) ||
      !Resolve(l, "f0r_get_plugin_info", &p->getPluginInfo_) ||
      !Resolve(l, "f0r_get_param_info", &p->getParamInfo_) ||
      !Resolve(l, "f0r_construct", &p->construct_) || !Resolve(l, "f0r_destruct", &p->destruct_) ||
      !Resolve(l, "f0r_set_param_value", &p->setParamValue_) ||
      !Resolve(l, "f0r_get_param_value", &p->getParamValue_) ||
      !Resolve(l, "f0r_update", &p->update_)) {
    *error = path + " lacks a frei0r call";
    return nullptr;
  }
  // Optional, so the result is ignored: update2_ stays null without it, and Update may be given
  // update2 = true only for a library that exports it.
  Resolve(l, "f0r_update2", &p->update2_);
  if (p->init_() == 0) {
    *error = path + ": f0r_init refused";
    // Cleared so that the destructor closes the library without calling f0r_deinit after a refused
    // f0r_init.
    p->deinit_ = nullptr;
    return nullptr;
  }
  p->getPluginInfo_(&p->info_);
  // Pushed in index order, so a position in params_ is also the frei0r parameter number that Index
  // returns.
  for (int i = 0; i < p->info_.num_params; ++i) {
    f0r_param_info_t info{};
    p->getParamInfo_(&info, i);
    p->params_.push_back(info);
  }
  return p;
}

Plugin::~Plugin() {
  // Runs before dlclose because the function's code lives in the library.
  if (deinit_) deinit_();
  if (library_) dlclose(library_);
}

int Plugin::Index(const std::string& name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name && name == params_[i].name) return static_cast<int>(i);
  }
  return -1;
}

Setting Number(const std::string& name, double value) { return {name, false, value, {}}; }
Setting Text(const std::string& name, const std::string& value) { return {name, true, 0, value}; }

Instance::Instance(const Plugin& plugin, int width, int height)
    : plugin_(plugin), width_(width), height_(height) {
  handle_ = plugin_.construct_(static_cast<unsigned>(width), static_cast<unsigned>(height));
}

Instance::~Instance() {
  if (handle_) plugin_.destruct_(handle_);
}

void Instance::Set(const Setting& s) {
  const int index = plugin_.Index(s.name);
  if (index < 0) throw std::invalid_argument("no parameter " + s.name);
  if (s.isText) {
    // frei0r takes values by address: a string as char**, a number as double*. The plugin reads
    // the type it declared, so isText must match that.
    const char* text = s.text.c_str();
    plugin_.setParamValue_(handle_, const_cast<char**>(&text), index);
  } else {
    double value = s.number;
    plugin_.setParamValue_(handle_, &value, index);
  }
}

double Instance::GetNumber(const std::string& name) {
  // Outside frei0r's 0 to 1 range for numbers, so a value the plugin did not write shows.
  double value = -1;
  plugin_.getParamValue_(handle_, &value, plugin_.Index(name));
  return value;
}

std::string Instance::GetText(const std::string& name) {
  char* text = nullptr;
  plugin_.getParamValue_(handle_, &text, plugin_.Index(name));
  return text ? text : "(null)";
}

Rgba Instance::Update(const Rgba& input, double time, bool update2) {
  // Input must hold width * height * 4 bytes. Pixels the plugin leaves unwritten stay transparent
  // black.
  Rgba out(input.size(), 0);
  const auto* in = reinterpret_cast<const uint32_t*>(input.data());
  auto* o = reinterpret_cast<uint32_t*>(out.data());
  if (update2) {
    plugin_.update2_(handle_, time, in, nullptr, nullptr, o);
  } else {
    plugin_.update_(handle_, time, in, o);
  }
  return out;
}

void Instance::UpdateInPlace(Rgba& frame, double time) {
  auto* p = reinterpret_cast<uint32_t*>(frame.data());
  // Input and output are one buffer, so a filter that reads a pixel after overwriting it gives a
  // different result from Update.
  plugin_.update_(handle_, time, p, p);
}

Rgba PatternFrame(int width, int height, int seed) {
  Rgba f(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &f[(static_cast<size_t>(y) * width + x) * 4];
      // At width 5, red runs 0, 63, 127, 191, 255 and alpha 255, 192, 128, 64, 0. The divisor of 1
      // avoids dividing by zero in a frame one pixel wide or high.
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = static_cast<uint8_t>((x * 7 + y * 13 + seed * 29) & 0xFF);
      p[3] = static_cast<uint8_t>(width > 1 ? 255 - x * 255 / (width - 1) : 255);
    }
  }
  return f;
}

}  // namespace frei0r_test
