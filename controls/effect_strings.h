// Reaching the effect's string table from a command handler, through the GlobalBlock handle the
// host hands back in HostInput.globalData. Owns only that lookup; the table is opened and closed
// by start-up and shut-down, never here.
#pragma once

#include "host/effect_records.h"
#include "host/records.h"

namespace vizorel {

// The open table's handle, or false when start-up has not run (or shut-down already has): a
// handler then has no texts to work with and answers without doing anything.
inline bool FindStringTable(const kv::HostInput* in, void** table) noexcept {
  if (in == nullptr || in->globalData == nullptr || *in->globalData == nullptr) return false;
  *table = static_cast<const kv::GlobalBlock*>(*in->globalData)->stringTable;
  return true;
}

inline const char* EffectString(const kv::HostInput* in, void* table, int32_t index) noexcept {
  return in->getString(table, index, 0, 0);
}

}  // namespace vizorel
