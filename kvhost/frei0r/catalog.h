// What every instance of the filter in a process shares: where the effect is (Vizorel.kvx
// beside this library), the parameter table read once from the controls it registers, and the
// presets the instances follow. The pool of pixel threads is the engine's
// (kvhost/engine/shared_pool.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvhost/engine/animation.h"
#include "kvhost/frei0r/parameters.h"

namespace kvhost::frei0r {

struct Catalog {
  std::string effectPath;         // the Vizorel.kvx the instances load
  std::string error;              // empty, or one line on why the filter cannot work
  std::vector<Parameter> params;  // frei0r index order
};

// Built on first use, by whichever frei0r call comes first (hosts differ in which that is), and
// kept for the life of the process. The effect is first loaded once in a child process
// (vizorel-probe, beside this library): an effect that crashes or hangs while it loads, starts
// or registers its controls then turns the filter off with one line, and the host lives on.
const Catalog& TheCatalog();

// The keys of the kvhost preset at `path`, read the first time any instance names it and kept
// for the life of the process; null with one line in *error when it cannot be read.
std::shared_ptr<const engine::Animation> CachedPreset(const std::string& path,
                                                      const engine::KindLookup& lookup,
                                                      std::string* error);

}  // namespace kvhost::frei0r
