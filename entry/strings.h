// How every unit of the effect reaches its localized texts: through the string table that
// start-up opened and keeps in the GlobalBlock. Owns no text itself.
#pragma once

#include <cstdint>

#include "host/effect_records.h"
#include "host/records.h"

namespace vizorel {

// The descriptor handed to OpenStringTable; static data of the library.
kv::StringTableDescriptor* EffectStringTable() noexcept;

// Whether start-up has opened the table (and shut-down has not closed it): without it a
// handler has no texts and answers without doing anything.
bool HasStringTable(const kv::HostInput* in) noexcept;

// The text of string `index`, or null when start-up has not run (or shut-down has), when the
// host has no GetString, or when the host has no text for it.
const char* EffectString(const kv::HostInput* in, int32_t index) noexcept;

}  // namespace vizorel
