// How many CPUs this process may run on: the count behind every "all cores" default. It is the
// process's affinity mask, not the machine's CPU count, so a run pinned to a few CPUs (taskset, a
// container's cpuset, a batch system's allocation) starts no more threads than it has CPUs.
#pragma once

#include <cstdint>

namespace kvhost {

// At least 1.
int32_t UsableCores() noexcept;

}  // namespace kvhost
