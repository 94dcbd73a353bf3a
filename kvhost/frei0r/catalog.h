// What every instance of the filter in a process shares: where the effect is (Vizorel.kvx
// beside this library) and the parameter table read once from the controls it registers. The
// pool of pixel threads and the engine lock are the engine's (kvhost/engine/shared_pool.h).
#pragma once

#include <string>
#include <vector>

#include "kvhost/frei0r/parameters.h"

namespace kvhost::frei0r {

struct Catalog {
  std::string effectPath;         // the Vizorel.kvx the instances load
  std::string error;              // empty, or one line on why the filter cannot work
  std::vector<Parameter> params;  // frei0r index order
};

// Built on first use, by whichever frei0r call comes first (hosts differ in which that is), and
// kept for the life of the process.
const Catalog& TheCatalog();

}  // namespace kvhost::frei0r
