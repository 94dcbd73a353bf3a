// Numbers in the validator's lines: flags, versions and 16.16 values in hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvhost::validate {

inline std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

}  // namespace kvhost::validate
