// For front-ends that live inside another program (the frei0r filter, the OBS module): the one
// pool of pixel threads their sessions share, and the lock that lets one engine command run at a
// time. kvhost's host services find their Host through one process-wide pointer, so commands of
// different sessions must not overlap; a frame still renders on every core of the shared pool.
#pragma once

#include <memory>
#include <mutex>

#include "kvhost/core/pixel_services.h"

namespace kvhost::engine {

// Held around every command a session of such a front-end sends, from whichever thread.
std::mutex& EngineLock();

// The pool shared by the sessions alive: made for the first, ended with the last, so that no
// thread outlives them (a host may unload the library after the last one). VIZOREL_THREADS, when
// set to a number from 1 to 1024, caps its threads; otherwise it has one per core (any other
// value is refused with one line on stderr).
std::shared_ptr<PixelPass> LeaseSharedPool();

}  // namespace kvhost::engine
