// The OBS module vizorel-obs: finds the effect, registers the filter, and says so in OBS's log.
#include <obs-module.h>

#include <filesystem>
#include <string>

#include "kvhost/obs/catalog.h"
#include "kvhost/obs/filter.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("vizorel-obs", "en-US")

MODULE_EXPORT const char* obs_module_name(void) { return "Vizorel"; }

MODULE_EXPORT const char* obs_module_description(void) {
  return obs_module_text("Module.Description");
}

bool obs_module_load(void) {
  using namespace kvhost::obs;
  // Beside the module in a user's plug-in folder and in the build; in the module's data folder
  // where a system-wide install keeps its files.
  const std::string beside = (std::filesystem::path(ModuleFolder()) / "Vizorel.kvx").string();
  char* data = obs_module_file("Vizorel.kvx");
  const Catalog& catalog = LoadCatalog({beside, data ? std::string(data) : std::string()});
  bfree(data);
  if (!catalog.error.empty()) {
    blog(LOG_ERROR, "[vizorel-obs] %s", catalog.error.c_str());
    return false;
  }
  obs_register_source(&LoupeFilterInfo());
  blog(LOG_INFO, "[vizorel-obs] filter '%s' (%s) registered: %zu controls of %s",
       obs_module_text("Loupe"), FilterId, catalog.fields.size(), catalog.effectPath.c_str());
  return true;
}
