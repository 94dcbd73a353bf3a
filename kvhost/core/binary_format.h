// Tells what kind of executable file a byte image is, from its headers alone, bounds-checked.
// Shared by the plug-in loader (to explain a refusal) and the registration reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost {

enum class BinaryFormat { Unknown, Elf, Pe };

struct BinaryInfo {
  BinaryFormat format = BinaryFormat::Unknown;
  bool x86_64 = false;       // 64-bit x86 code
  std::string architecture;  // as the header names it, for messages
  bool library = false;      // a shared object / DLL rather than a program
};

BinaryInfo InspectBinary(const std::vector<uint8_t>& file);

// "" when `path` names a regular file (through links), else one line naming it: no such file,
// a directory, a FIFO, a device, a socket. Looks without opening, so a FIFO never blocks.
std::string CheckRegularFile(const std::string& path);

// Reads a whole regular file; returns "" or one line (missing, not a regular file,
// unreadable, too large).
std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);

// Little-endian reads that report false instead of reading past the end.
bool ReadU16(const std::vector<uint8_t>& b, uint64_t at, uint16_t* v);
bool ReadU32(const std::vector<uint8_t>& b, uint64_t at, uint32_t* v);
bool ReadU64(const std::vector<uint8_t>& b, uint64_t at, uint64_t* v);

}  // namespace kvhost
