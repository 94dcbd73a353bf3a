// Header inspection of ELF and PE files and the bounds-checked little-endian reads.
// Reads bytes only; never maps or loads a file.
#include "kvhost/core/binary_format.h"

#include <filesystem>
#include <fstream>

namespace kvhost {

// Reads little-endian numbers from a byte vector, tells an executable's format and architecture
// from its headers, and loads regular files whole. InspectBinary rests on the narrower reads, and
// ReadWholeFile runs CheckRegularFile before it opens anything.
bool ReadU16(const std::vector<uint8_t>& b, uint64_t at, uint16_t* v) {
  // Comparing what is left avoids `at + 2`, which could wrap for a huge offset; the first test
  // keeps the subtraction from wrapping.
  if (at > b.size() || b.size() - at < 2) return false;
  *v = static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
  return true;
}

bool ReadU32(const std::vector<uint8_t>& b, uint64_t at, uint32_t* v) {
  if (at > b.size() || b.size() - at < 4) return false;
  *v = static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
       (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  return true;
}

bool ReadU64(const std::vector<uint8_t>& b, uint64_t at, uint64_t* v) {
  uint32_t lo = 0, hi = 0;
  // Once the low half has been read, `at + 4` cannot wrap. `v` is written only when both halves
  // are there.
  if (!ReadU32(b, at, &lo) || !ReadU32(b, at + 4, &hi)) return false;
  *v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

BinaryInfo InspectBinary(const std::vector<uint8_t>& b) {
  BinaryInfo info;
  // Twenty bytes reach the end of the machine field (18 + 2), so the results of the two reads need
  // no check.
  if (b.size() >= 20 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') {
    info.format = BinaryFormat::Elf;
    uint16_t type = 0, machine = 0;
    ReadU16(b, 16, &type);
    ReadU16(b, 18, &machine);
    const bool is64 = b[4] == 2;
    // Both are needed: machine 62 in a 32-bit class file is not 64-bit code.
    info.x86_64 = is64 && machine == 62;
    info.architecture = machine == 62    ? (is64 ? "x86-64" : "x86-64 (32-bit class)")
                        : machine == 3   ? "x86 (32-bit)"
                        : machine == 183 ? "AArch64"
                        : machine == 40  ? "ARM"
                                         : "machine " + std::to_string(machine);
    info.library = type == 3;  // ET_DYN
    return info;
  }
  uint32_t peAt = 0, signature = 0;
  // The 4-byte offset at 0x3C ends at byte 64. It comes from the file and may point anywhere, so
  // the signature read can fail.
  if (b.size() >= 64 && b[0] == 'M' && b[1] == 'Z' && ReadU32(b, 0x3C, &peAt) &&
      ReadU32(b, peAt, &signature) && signature == 0x00004550) {
    info.format = BinaryFormat::Pe;
    uint16_t machine = 0, characteristics = 0;
    // Widened to 64 bits so that a large offset cannot wrap. In a file cut off here the fields
    // stay 0, giving "machine 0" and no library.
    ReadU16(b, uint64_t{peAt} + 4, &machine);
    ReadU16(b, uint64_t{peAt} + 22, &characteristics);
    info.x86_64 = machine == 0x8664;
    info.architecture = machine == 0x8664   ? "x86-64"
                        : machine == 0x14C  ? "x86 (32-bit)"
                        : machine == 0xAA64 ? "ARM64"
                                            : "machine " + std::to_string(machine);
    info.library = (characteristics & 0x2000) != 0;  // IMAGE_FILE_DLL
    return info;
  }
  return info;
}

std::string CheckRegularFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  switch (status.type()) {
    case fs::file_type::regular: return {};
    case fs::file_type::not_found: return path + ": no such file";
    case fs::file_type::none: return path + ": " + (ec ? ec.message() : "no such file");
    case fs::file_type::directory: return path + ": is a directory, not a file";
    case fs::file_type::fifo: return path + ": is a FIFO, not a regular file";
    case fs::file_type::character:
    case fs::file_type::block: return path + ": is a device, not a regular file";
    case fs::file_type::socket: return path + ": is a socket, not a regular file";
    default: return path + ": not a regular file";
  }
}

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  if (std::string e = CheckRegularFile(path); !e.empty()) return e;
  // Opened at the end so that tellg gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return path + ": no such file or not readable";
  const std::streamoff size = in.tellg();
  if (size < 0) return path + ": not a regular file";
  // Exactly 2 GiB still passes.
  if (size > (std::streamoff{1} << 31)) return path + ": file too large";
  bytes->resize(static_cast<size_t>(size));
  in.seekg(0);
  // An empty file succeeds with an empty vector. After a failed read the vector is already
  // resized, so its contents must not be used.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes->data()), size))
    return path + ": read failed";
  return {};
}

}  // namespace kvhost
