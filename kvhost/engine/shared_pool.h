// For front-ends that live inside another program (the frei0r filter, the OBS module): the one
// pool of pixel threads their sessions share. Sessions on different threads render at the same
// time; their passes take turns on the pool, each on every one of its threads.
#pragma once

#include <memory>

#include "kvhost/core/pixel_services.h"

namespace kvhost::engine {

// The pool shared by the sessions alive: made for the first, ended with the last, so that no
// thread outlives them (a host may unload the library after the last one). VIZOREL_THREADS, when
// set to a number from 1 to 1024, caps its threads; otherwise it has one per core (any other
// value is refused with one line on stderr).
std::shared_ptr<PixelPass> LeaseSharedPool();

}  // namespace kvhost::engine
