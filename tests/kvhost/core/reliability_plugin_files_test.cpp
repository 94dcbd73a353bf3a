// Hostile library files against the registration-record reader: each gives one clear error,
// never a crash, a hang or a large allocation. The undamaged minimal files are read first, so
// every damage below is known to be the only thing wrong.
#include <gtest/gtest.h>

#include <functional>

#include "entry/registration.h"
#include "kvhost/core/registration.h"
#include "tests/support/plugin_files.h"

using namespace plugin_files;

namespace {

// A fresh copy on each call, as the file builders take a vector. Its size also gives the true
// record length that the truncation end and the one-byte-short ELF case are worked out from.
std::vector<uint8_t> Record() {
  return {vizorel::RegistrationRecordBytes.begin(), vizorel::RegistrationRecordBytes.end()};
}

// Runs both stages of the reader, finding the bytes and then decoding them, and returns the first
// error, or an empty string for success. Only the bytes go in, so PE and ELF files share this
// path.
std::string Read(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> record;
  std::string e = kvhost::FindRegistrationBytes(file, &record);
  if (!e.empty()) return e;
  kvhost::Registration r;
  e = kvhost::DecodeRegistration(record, &r);
  if (!e.empty()) return e;
  // A record that decodes to another name gives a non-empty text too, so a misread never passes
  // for a good read.
  return r.matchName == "QORT Vizorel" ? "" : "record read but wrong";
}

// One edit to an otherwise good file. The name only labels a failed expectation.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* error;  // a word the error line must contain
};

}  // namespace

TEST(HostilePluginFiles, MinimalFilesAreRead) {
  EXPECT_EQ(Read(MinimalPe(Record())), "");
  EXPECT_EQ(Read(MinimalElf(Record())), "");
}

// Up to the last byte the reader needs: the record for the PE, the PIPL section's size field
// for the ELF (the section table comes last there).
TEST(HostilePluginFiles, EveryTruncationIsAnError) {
  for (const auto& file : {MinimalPe(Record()), MinimalElf(Record())}) {
    // The ELF file ends with the 64-byte PIPL section header, whose size field takes bytes 32 to
    // 39. A 1000-byte file would give 1000 - 64 + 40 = 976, so the longest cut tried, 975 bytes,
    // lacks just the last byte of that field.
    const size_t end = file[0] == 'M' ? PeData + Record().size() : file.size() - 64 + 40;
    for (size_t n = 0; n < end; ++n) {
      const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_NE(Read(cut), "") << "cut at " << n << " of " << file.size();
    }
  }
}

// The lookup goes from the root by type name to id 16000, then language 1033, then the data entry.
// The expected word shows which step refused.
TEST(HostilePluginFiles, DamagedPeResourcesGiveAClearError) {
  // The high bit of a resource entry's second word marks a subdirectory, and that of its first
  // word a name string. The other bits are an offset from the start of the resources, so sub | 0
  // is the root.
  const uint32_t sub = 0x80000000u;
  const Damage cases[] = {
      {"data outside the file", [](auto& b) { Put32(b, PeDataEntry, 0x7FFFFF00u); }, "outside"},
      {"data size past the section", [](auto& b) { Put32(b, PeDataEntry + 4, 0x10000); },
       "outside"},
      {"data size of 4 GiB", [](auto& b) { Put32(b, PeDataEntry + 4, 0xFFFFFFFFu); }, "large"},
      {"resource directory outside the file",
       [](auto& b) { Put32(b, PeOptional + 112 + 16, 0x00F00000u); }, "outside"},
      {"section raw data outside the file",
       [](auto& b) { Put32(b, PeSectionTable + 20, 0x7FFFFFF0u); }, "outside"},
      {"type level points back at itself", [sub](auto& b) { Put32(b, PeRoot + 20, sub | 0); },
       "16000"},
      {"language level points back at the root",
       [sub](auto& b) { Put32(b, PeLangDir + 20, sub | 0); }, "malformed"},
      {"id level loops on itself",
       [sub](auto& b) {
         // PeIdDir is a file offset, so the start of the resources is subtracted first.
         Put32(b, PeIdDir + 20, sub | static_cast<uint32_t>(PeIdDir - PeResources));
       },
       "1033"},
      {"65535 named entries, none of them PIPL",
       [](auto& b) {
         Put16(b, PeRoot + 12, 0xFFFF);
         // With the name still matching, the search could end at the first entry and the false
         // count would go untested.
         b[PeName + 8] = 'X';
       },
       "no PIPL"},
      {"name offset outside the section",
       [sub](auto& b) { Put32(b, PeRoot + 16, sub | 0x7FFFFFFF); }, "PIPL"},
      {"65535 sections", [](auto& b) { Put16(b, 70, 0xFFFF); }, "truncated"},
      {"PE header offset past the end", [](auto& b) { Put32(b, 0x3C, 0xFFFFFFF0u); }, "library"},
      {"32-bit optional header", [](auto& b) { Put16(b, PeOptional, 0x10B); }, "64-bit"},
      {"no data directories", [](auto& b) { Put32(b, PeOptional + 108, 0); }, "resource"},
      {"record with a huge property count", [](auto& b) { Put32(b, PeData + 6, 0xFFFFFFFFu); },
       "properties"},
  };
  for (const Damage& d : cases) {
    // Built anew for each case, so damages don't add up.
    std::vector<uint8_t> file = MinimalPe(Record());
    d.apply(file);
    const std::string error = Read(file);
    // An empty error fails here as well, since it can't contain the word.
    EXPECT_NE(error.find(d.error), std::string::npos) << d.name << ": \"" << error << "\"";
  }
}

TEST(HostilePluginFiles, DamagedElfSectionsGiveAClearError) {
  // Three 64-byte headers end the file: the names section is at table + 64 and PIPL at table +
  // 128. Within a header the type is at 4, the file offset at 24 and the size at 32.
  const size_t table = MinimalElf(Record()).size() - 3 * 64;
  const Damage cases[] = {
      {"section table outside the file", [](auto& b) { Put64(b, 0x28, 0xFFFFFFFFFFFF0000ull); },
       "outside"},
      {"PIPL outside the file", [table](auto& b) { Put64(b, table + 128 + 24, 0x7FFFFFFFull); },
       "outside"},
      {"PIPL of 1 TiB", [table](auto& b) { Put64(b, table + 128 + 32, 1ull << 40); }, "outside"},
      {"PIPL holds no bytes", [table](auto& b) { Put32(b, table + 128 + 4, 8); }, "no bytes"},
      // A size the record's own header disagrees with: part of it, or it and what follows.
      {"PIPL a byte short", [table](auto& b) { Put64(b, table + 128 + 32, Record().size() - 1); },
       "hold it"},
      {"PIPL with the bytes after it",
       [table](auto& b) { Put64(b, table + 128 + 32, Record().size() + 8); }, "held in"},
      {"names index out of range", [](auto& b) { Put16(b, 0x3E, 9); }, "section table"},
      {"names outside the file", [table](auto& b) { Put64(b, table + 64 + 24, 1ull << 62); },
       "names"},
      {"name offset past the names", [table](auto& b) { Put32(b, table + 128, 0xFFFFFFF0u); },
       "no PIPL"},
      {"65535 sections, none of them PIPL",
       [table](auto& b) {
         Put16(b, 0x3C, 0xFFFF);
         // Shifts where the name is read, so the third header no longer matches and the search has
         // to go on past the real headers.
         Put32(b, table + 128, 2);
       },
       "truncated"},
      {"32-bit class", [](auto& b) { b[4] = 1; }, "64-bit"},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> file = MinimalElf(Record());
    d.apply(file);
    const std::string error = Read(file);
    EXPECT_NE(error.find(d.error), std::string::npos) << d.name << ": \"" << error << "\"";
  }
}
