// What every instance of the filter in a process shares: where the effect is (Vizorel.kvx
// beside this library), the parameter table read once from the controls it registers, the one
// pool of pixel threads, and the lock that lets one engine command run at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvhost/core/pixel_services.h"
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

// kvhost's host services reach their Host through one process-wide pointer, so engine commands
// of different instances must not overlap; MLT calls its instances from several threads at
// once. Every instance holds this around each command. A frame renders on the shared pool's
// threads either way, so little is lost.
std::mutex& EngineLock();

// The process's one pool of pixel threads, shared by the instances alive: made for the first,
// ended with the last, so that no thread of this library outlives its instances (ffmpeg unloads
// the library after the last one). VIZOREL_THREADS, when set to a number from 1, caps its
// threads; otherwise it has one per core.
std::shared_ptr<PixelPass> LeasePool();

}  // namespace kvhost::frei0r
