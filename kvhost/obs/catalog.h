// What every instance of the filter in an OBS process shares: the Vizorel.kvx it runs (beside
// the module, or in the module's data folder where a system-wide install puts it), and the
// fields read once from the controls the effect registers.
#pragma once

#include <string>
#include <vector>

#include "kvhost/core/controls.h"
#include "kvhost/obs/panel.h"

namespace kvhost::obs {

struct Catalog {
  std::string effectPath;    // the Vizorel.kvx the instances load
  std::string error;         // empty, or one line on why the filter cannot work
  ControlRegistry controls;  // as the effect registered them
  std::vector<Field> fields;
};

// Tries each candidate in turn (the first that starts wins) on the first call; later calls
// return what the first found.
const Catalog& LoadCatalog(const std::vector<std::string>& candidates);
const Catalog& TheCatalog();  // after LoadCatalog

// The folder this module was loaded from.
std::string ModuleFolder();

}  // namespace kvhost::obs
