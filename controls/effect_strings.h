// How every unit reaches a text of the effect's string table, through the table that start-up
// opened and keeps in the GlobalBlock. The indices are schema/string_indices.h's, the keys and
// default texts entry/string_table.cpp's; nothing here owns a text.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "schema/string_indices.h"

namespace vizorel {

// Whether start-up has opened the table (and shut-down has not closed it): without it a
// handler has no texts and answers without doing anything.
bool HasStringTable(const kv::HostInput* in) noexcept;

// The text of string `index`, or null when start-up has not run (or shut-down has), when the
// host has no GetString, or when the host has no text for it.
const char* EffectString(const kv::HostInput* in, int32_t index) noexcept;

}  // namespace vizorel
