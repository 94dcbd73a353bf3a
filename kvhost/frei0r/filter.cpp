// The frei0r entry points of vizorel.so: C calls that never throw, forwarding to the catalog
// and to instances. A host gets one line on stderr, never an exception or a crash, when
// something cannot be done.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

extern "C" {
#include <frei0r.h>
}

#include "kvhost/core/registration.h"
#include "kvhost/frei0r/instance.h"

namespace kvhost::frei0r {
namespace {

// Exposes the effect to frei0r hosts as plain C functions. The calls that describe the filter read
// the process-wide catalog, whose first use probes and starts the effect; f0r_construct makes an
// Instance that the host holds as an opaque pointer and hands back to the parameter, update and
// destruct calls. Most bodies run inside Guarded, which turns an exception into a line on stderr
// and leaves the result at its failure value. The assertion matters because parameter types go to
// the host as the catalog stores them.
static_assert(ParamTypeDouble == F0R_PARAM_DOUBLE && ParamTypeString == F0R_PARAM_STRING);

// These values stand when the catalog has an error or the registration record cannot be read.
struct PluginInfo {
  std::string name = "Vizorel";
  int major = 1;
  int minor = 0;
};

// The name and version the effect's own registration record gives.
const PluginInfo& Info() {
  // Built once and never freed, because f0r_get_plugin_info gives the host a pointer into name.
  static const PluginInfo* info = [] {
    auto* i = new PluginInfo;
    Registration r;
    const Catalog& c = TheCatalog();
    if (c.error.empty() && ReadRegistration(c.effectPath, &r).empty()) {
      if (!r.name.empty()) i->name = r.name;
      // The major version sits from bit 19 up and the minor in the four bits below it, 15 to 18.
      // For example 589824 is (1 << 19) + (2 << 15): shifted by 19 it gives 1, shifted by 15 it
      // gives 18, whose low four bits are 2.
      i->major = static_cast<int>(r.effectVersion >> 19);
      i->minor = static_cast<int>((r.effectVersion >> 15) & 0xF);
    }
    return i;
  }();
  return *info;
}

void Report(const std::string& line) { std::fprintf(stderr, "vizorel: %s\n", line.c_str()); }

// Why the filter cannot work, once a process: hosts call f0r_init and then try to construct.
void ReportUnusable(const std::string& line) {
  // exchange returns the earlier value in one atomic step, so of several threads arriving together
  // just one prints.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) Report(line);
}

// Which host a call came from, by the library its return address lies in.
HostKind CallerKind(void* returnAddress) {
  Dl_info info{};
  if (dladdr(returnAddress, &info) == 0 || info.dli_fname == nullptr) return HostKind::Other;
  return HostKindOfCaller(info.dli_fname);
}

// Callers set their result to the failure value before the call and change it inside f, so a throw
// leaves 0 or null for the host.
template <typename F>
void Guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unexpected failure");
  }
}

}  // namespace
}  // namespace kvhost::frei0r

using kvhost::frei0r::Guarded;
using kvhost::frei0r::Instance;

extern "C" {

#define VIZOREL_F0R_EXPORT __attribute__((visibility("default")))

// Returns 1 when the catalog is usable, else 0. If this is the first call to need the catalog, it
// waits while the effect is probed and started.
VIZOREL_F0R_EXPORT int f0r_init() {
  int ok = 0;
  Guarded([&] {
    const auto& c = kvhost::frei0r::TheCatalog();
    if (!c.error.empty()) kvhost::frei0r::ReportUnusable(c.error);
    ok = c.error.empty() ? 1 : 0;
  });
  return ok;
}

// Nothing to release: the catalog and the plug-in info stay for the life of the process, and
// instances end in f0r_destruct.
VIZOREL_F0R_EXPORT void f0r_deinit() {}

VIZOREL_F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (info == nullptr) return;
  Guarded([&] {
    const auto& i = kvhost::frei0r::Info();
    info->name = i.name.c_str();
    info->author = "the Vizorel authors";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = i.major;
    info->minor_version = i.minor;
    info->num_params = static_cast<int>(kvhost::frei0r::TheCatalog().params.size());
    info->explanation = "A loupe: magnifies a region of the frame through a round or square lens";
  });
}

VIZOREL_F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (info == nullptr) return;
  Guarded([&] {
    const auto& params = kvhost::frei0r::TheCatalog().params;
    // An index outside the table leaves the host's struct untouched. The negative test comes first
    // because the cast would turn -1 into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) >= params.size()) return;
    info->name = params[index].name.c_str();
    info->type = params[index].type;
    info->explanation = params[index].explanation.c_str();
  });
}

VIZOREL_F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  Instance* made = nullptr;
  // Read here and not inside the lambda, where the return address would lie in this library
  // instead of the host's.
  void* caller = __builtin_return_address(0);
  Guarded([&] {
    std::string error;
    // release passes ownership to the host; f0r_destruct deletes the instance.
    made = Instance::Create(width, height, kvhost::frei0r::CallerKind(caller), &error).release();
    if (made == nullptr) {
      // The catalog's own error would come back with every construct, so it goes through the
      // once-only report. Other errors belong to this call and are printed each time.
      if (error == kvhost::frei0r::TheCatalog().error) {
        kvhost::frei0r::ReportUnusable(error);
      } else {
        kvhost::frei0r::Report(error);
      }
    }
  });
  return made;
}

VIZOREL_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  Guarded([&] { delete static_cast<Instance*>(instance); });
}

VIZOREL_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  // A host may still hold the null that a failed f0r_construct returned.
  if (instance == nullptr) return;
  Guarded([&] { static_cast<Instance*>(instance)->SetParameter(index, param); });
}

VIZOREL_F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (instance == nullptr) return;
  Guarded([&] { static_cast<Instance*>(instance)->GetParameter(index, param); });
}

VIZOREL_F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe,
                                   uint32_t* outframe) {
  if (instance == nullptr) return;
  static_cast<Instance*>(instance)->Update(time, inframe, outframe);
}

// The filter takes one input, so the second and third frames are ignored and the call does the
// same as f0r_update.
VIZOREL_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                    const uint32_t*, const uint32_t*, uint32_t* outframe) {
  if (instance == nullptr) return;
  static_cast<Instance*>(instance)->Update(time, inframe1, outframe);
}

}  // extern "C"
