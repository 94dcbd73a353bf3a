// The effect's only per-instance memory: eight bytes of host memory behind the handle that
// start-up stores in HostInput.globalData, holding the open string table's handle. Start-up and
// shut-down write it; every other command only reads it.
#pragma once

#include "host/records.h"

namespace vizorel {

struct GlobalBlock {
  void* stringTable;
};
static_assert(sizeof(GlobalBlock) == 8);

// The block behind a handle, or null when there is none yet (or no longer).
inline GlobalBlock* GlobalBlockOf(kv::HostHandle handle) noexcept {
  if (handle == nullptr || *handle == nullptr) return nullptr;
  return static_cast<GlobalBlock*>(*handle);
}

}  // namespace vizorel
