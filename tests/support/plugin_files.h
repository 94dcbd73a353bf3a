// Smallest library files the record reader accepts, built byte by byte, so tests and the fuzz
// seeds can damage them in exact places: a PE32+ with one resource section holding
// PIPL/16000/1033, and an ELF64 with a PIPL section.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace plugin_files {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Offsets inside MinimalPe's file, for damaging it.
constexpr size_t PeOptional = 64 + 4 + 20;
constexpr size_t PeSectionTable = PeOptional + 240;
constexpr size_t PeResources = 0x200;           // file offset of the resource section
constexpr uint32_t PeResourceRva = 0x1000;      // its address
constexpr size_t PeRoot = PeResources;          // type level: one named entry "PIPL"
constexpr size_t PeIdDir = PeResources + 24;    // id level: 16000
constexpr size_t PeLangDir = PeResources + 48;  // language level: 1033
constexpr size_t PeDataEntry = PeResources + 72;
constexpr size_t PeName = PeResources + 88;  // "PIPL" as a counted UTF-16 string
constexpr size_t PeData = PeResources + 100;

inline std::vector<uint8_t> MinimalPe(const std::vector<uint8_t>& record) {
  const size_t size = PeData + record.size();
  std::vector<uint8_t> b((size + 0x1FF) / 0x200 * 0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 64);
  std::memcpy(&b[64], "PE\0\0", 4);
  Put16(b, 68, 0x8664);            // machine
  Put16(b, 70, 1);                 // sections
  Put16(b, 84, 240);               // optional header size
  Put16(b, 86, 0x2022);            // executable, large address aware, DLL
  Put16(b, PeOptional, 0x20B);     // PE32+
  Put32(b, PeOptional + 108, 16);  // data directories
  Put32(b, PeOptional + 112 + 16, PeResourceRva);
  Put32(b, PeOptional + 112 + 20, static_cast<uint32_t>(b.size() - PeResources));
  std::memcpy(&b[PeSectionTable], ".rsrc", 5);
  Put32(b, PeSectionTable + 8, static_cast<uint32_t>(b.size() - PeResources));
  Put32(b, PeSectionTable + 12, PeResourceRva);
  Put32(b, PeSectionTable + 16, static_cast<uint32_t>(b.size() - PeResources));
  Put32(b, PeSectionTable + 20, PeResources);
  auto dir = [&](size_t at, uint16_t named, uint16_t ids, uint32_t name, uint32_t target) {
    Put16(b, at + 12, named);
    Put16(b, at + 14, ids);
    Put32(b, at + 16, name);
    Put32(b, at + 20, target);
  };
  const uint32_t sub = 0x80000000u;
  dir(PeRoot, 1, 0, sub | static_cast<uint32_t>(PeName - PeResources),
      sub | static_cast<uint32_t>(PeIdDir - PeResources));
  dir(PeIdDir, 0, 1, 16000, sub | static_cast<uint32_t>(PeLangDir - PeResources));
  dir(PeLangDir, 0, 1, 1033, static_cast<uint32_t>(PeDataEntry - PeResources));
  Put32(b, PeDataEntry, PeResourceRva + static_cast<uint32_t>(PeData - PeResources));
  Put32(b, PeDataEntry + 4, static_cast<uint32_t>(record.size()));
  Put16(b, PeName, 4);
  for (int i = 0; i < 4; ++i) Put16(b, PeName + 2 + 2 * i, static_cast<uint8_t>("PIPL"[i]));
  std::memcpy(&b[PeData], record.data(), record.size());
  return b;
}

// ELF64 shared object: header, the record at 64, names after it, three section headers last.
constexpr size_t ElfRecord = 64;

inline std::vector<uint8_t> MinimalElf(const std::vector<uint8_t>& record) {
  const char names[] = "\0.shstrtab\0PIPL";  // offsets 1 and 11
  const size_t namesAt = ElfRecord + record.size();
  const size_t table = (namesAt + sizeof names + 7) / 8 * 8;
  std::vector<uint8_t> b(table + 3 * 64, 0);
  std::memcpy(&b[0],
              "\x7F"
              "ELF",
              4);
  b[4] = 2;  // 64-bit
  b[5] = 1;  // little-endian
  b[6] = 1;
  Put16(b, 16, 3);   // ET_DYN
  Put16(b, 18, 62);  // x86-64
  Put32(b, 20, 1);
  Put64(b, 0x28, table);
  Put16(b, 0x34, 64);
  Put16(b, 0x3A, 64);
  Put16(b, 0x3C, 3);
  Put16(b, 0x3E, 1);
  std::memcpy(&b[ElfRecord], record.data(), record.size());
  std::memcpy(&b[namesAt], names, sizeof names);
  auto section = [&](size_t i, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    const size_t at = table + 64 * i;
    Put32(b, at, name);
    Put32(b, at + 4, type);
    Put64(b, at + 24, offset);
    Put64(b, at + 32, size);
  };
  section(1, 1, 3, namesAt, sizeof names);
  section(2, 11, 1, ElfRecord, record.size());
  return b;
}

}  // namespace plugin_files
