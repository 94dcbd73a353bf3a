// Reading a text of the effect's string table through the GlobalBlock. Owns no text and keeps
// nothing between calls.
#include "controls/effect_strings.h"

#include "controls/global_block.h"

namespace vizorel {

bool HasStringTable(const kv::HostInput* in) noexcept {
  return in != nullptr && GlobalBlockOf(in->globalData) != nullptr;
}

const char* EffectString(const kv::HostInput* in, int32_t index) noexcept {
  if (in == nullptr || in->getString == nullptr) return nullptr;
  const GlobalBlock* block = GlobalBlockOf(in->globalData);
  if (block == nullptr) return nullptr;
  return in->getString(block->stringTable, index, 0, 0);
}

}  // namespace vizorel
