// The effect's string table as handed to OpenStringTable at start-up: the keys with their
// default texts, in the order of the indices of schema/string_indices.h.
#pragma once

#include "host/string_table_records.h"

namespace vizorel {

// Static data of the library; the effect never writes it.
kv::StringTableDescriptor* EffectStringTable() noexcept;

}  // namespace vizorel
