// The registration-record reader: PE resource directory walk, ELF section lookup, and the
// property decoder. Takes bytes in, gives values or an error line out; loads nothing.
#include "kvhost/core/registration.h"

#include <cstdio>

#include "host/registration_resource.h"
#include "kvhost/core/binary_format.h"

namespace kvhost {
namespace {

// Pulls the embedded registration record out of a plug-in file's bytes and turns it into named
// values. FindRegistrationBytes picks the PE or ELF route, copies the record out and has its
// extent checked. DecodeRegistration then splits the record into properties and fills the known
// fields from them, and ReadRegistration runs both steps on a path. Each step hands back an empty
// string for success or the reason for failure, and a later step runs only after the earlier one
// succeeded. Offsets and sizes come from the file itself, so they are compared with the bytes at
// hand before data is copied. DescribeRegistration prints the result.
constexpr uint32_t MaxRecordSize = 1 << 20;

// ---- PE ----

struct PeSection {
  // The virtual pair places the section in the loaded image, the raw pair in the file; ToFile
  // converts from the first to the second.
  uint32_t virtualAddress, virtualSize, rawPointer, rawSize;
};

// Finds resources in a PE32+ file without loading it. Parse must succeed before Lookup or Data is
// called, because it sets the section list and the resource base that both depend on.
class PeImage {
 public:
  explicit PeImage(const std::vector<uint8_t>& b) : b_(b) {}

  std::string Parse() {
    uint32_t peAt = 0, sig = 0;
    // The word at 0x3C gives the position of the PE header, and 0x4550 is "PE" and two zero bytes
    // read as a little-endian word.
    if (!ReadU32(b_, 0x3C, &peAt) || !ReadU32(b_, peAt, &sig) || sig != 0x4550)
      return "not a PE file";
    const uint64_t coff = uint64_t{peAt} + 4;
    uint16_t sections = 0, optSize = 0, magic = 0;
    if (!ReadU16(b_, coff + 2, &sections) || !ReadU16(b_, coff + 16, &optSize))
      return "PE header truncated";
    const uint64_t opt = coff + 20;
    if (!ReadU16(b_, opt, &magic)) return "PE optional header truncated";
    if (magic != 0x20B) return "not a 64-bit PE file (PE32+ expected)";
    uint32_t dirCount = 0;
    if (!ReadU32(b_, opt + 108, &dirCount)) return "PE optional header truncated";
    // The resource directory is the third entry (index 2) of 8 bytes each, starting 112 bytes into
    // the optional header. So the header must be at least 112 + 24 = 136 bytes long.
    if (dirCount < 3 || 112 + 8 * 3 > uint64_t{optSize}) return "PE file has no resource directory";
    if (!ReadU32(b_, opt + 112 + 16, &resourceRva_) || !ReadU32(b_, opt + 112 + 20, &resourceSize_))
      return "PE data directories truncated";
    if (resourceRva_ == 0) return "PE file has no resources";
    // The section table follows the optional header, whose length the file states, so the stated
    // size is used and not a fixed one.
    const uint64_t table = opt + optSize;
    for (uint32_t i = 0; i < sections; ++i) {
      PeSection s{};
      const uint64_t at = table + 40ull * i;
      if (!ReadU32(b_, at + 8, &s.virtualSize) || !ReadU32(b_, at + 12, &s.virtualAddress) ||
          !ReadU32(b_, at + 16, &s.rawSize) || !ReadU32(b_, at + 20, &s.rawPointer))
        return "PE section table truncated";
      sections_.push_back(s);
    }
    // 16 bytes is the fixed header of a resource directory, the least the root needs before Lookup
    // can read its entry counts.
    if (!ToFile(resourceRva_, 16, &resourceBase_)) return "PE resource directory outside the file";
    return {};
  }

  // File offset of `size` bytes at `rva`, when they lie inside one section's raw data.
  bool ToFile(uint64_t rva, uint64_t size, uint64_t* at) const {
    for (const PeSection& s : sections_) {
      // Only raw bytes count: an address beyond them has nothing in the file to read, even if the
      // section is larger in memory.
      const uint64_t span = s.rawSize;
      if (rva < s.virtualAddress || rva - s.virtualAddress > span) continue;
      // With virtualAddress 0x3000, rawPointer 0x1400 and rawSize 0x200, rva 0x3010 gives off 0x10
      // and file offset 0x1410, with room for up to 0x1F0 bytes.
      const uint64_t off = rva - s.virtualAddress;
      if (span - off < size) return false;
      const uint64_t fileAt = uint64_t{s.rawPointer} + off;
      // Compares by subtraction after checking fileAt, so a huge size cannot wrap the sum and
      // pass.
      if (fileAt > b_.size() || b_.size() - fileAt < size) return false;
      *at = fileAt;
      return true;
    }
    return false;
  }

  // Looks up one entry of the directory at `dirOffset` (relative to the resource base) by id
  // or by name. Returns the entry's target word, or false.
  bool Lookup(uint32_t dirOffset, uint32_t id, const char* name, uint32_t* target) const {
    uint16_t named = 0, ids = 0;
    const uint64_t dir = resourceBase_ + dirOffset;
    if (dirOffset >= resourceSize_ || !ReadU16(b_, dir + 12, &named) ||
        !ReadU16(b_, dir + 14, &ids))
      return false;
    // Named entries and id entries share one array of 8-byte entries after the 16-byte header, so
    // a single loop covers both. The counts are widened first, since two 16-bit counts can add up
    // to more than 65535.
    for (uint32_t i = 0; i < uint32_t{named} + ids; ++i) {
      uint32_t nameWord = 0, targetWord = 0;
      if (!ReadU32(b_, dir + 16 + 8ull * i, &nameWord) ||
          !ReadU32(b_, dir + 20 + 8ull * i, &targetWord))
        return false;
      // The top bit tells the kinds apart: when set, the other 31 bits are the offset of a name
      // string from the resource base, otherwise the word is the id itself.
      const bool isName = (nameWord & 0x80000000u) != 0;
      bool match = false;
      if (!isName) {
        match = nameWord == id;
      } else if (name != nullptr) {
        match = NameEquals(nameWord & 0x7FFFFFFFu, name);
      }
      if (match) {
        *target = targetWord;
        return true;
      }
    }
    return false;
  }

  // Copies the bytes described by the data entry at entryOffset. That offset counts from the
  // resource base, but the address stored in the entry counts from the image base, so it has to go
  // through ToFile.
  bool Data(uint32_t entryOffset, std::vector<uint8_t>* out, std::string* error) const {
    uint32_t rva = 0, size = 0;
    if (entryOffset >= resourceSize_ || !ReadU32(b_, resourceBase_ + entryOffset, &rva) ||
        !ReadU32(b_, resourceBase_ + entryOffset + 4, &size)) {
      *error = "PE resource data entry outside the file";
      return false;
    }
    // Checked before the copy, so a damaged size cannot ask for more than 1 MiB.
    if (size > MaxRecordSize) {
      *error = "PE resource implausibly large";
      return false;
    }
    uint64_t at = 0;
    if (!ToFile(rva, size, &at)) {
      *error = "PE resource data outside the file";
      return false;
    }
    out->assign(b_.begin() + static_cast<std::ptrdiff_t>(at),
                b_.begin() + static_cast<std::ptrdiff_t>(at + size));
    return true;
  }

 private:
  // Compares a resource name, a 16-bit length followed by that many 16-bit units with no
  // terminator, to a plain C string.
  bool NameEquals(uint32_t offset, const char* name) const {
    uint16_t length = 0;
    const uint64_t at = resourceBase_ + offset;
    if (offset >= resourceSize_ || !ReadU16(b_, at, &length)) return false;
    size_t i = 0;
    for (; i < length; ++i) {
      uint16_t c = 0;
      if (name[i] == '\0' || !ReadU16(b_, at + 2 + 2 * i, &c) || c != static_cast<uint8_t>(name[i]))
        return false;
    }
    // The stored name may end early: "PIP" agrees with "PIPL" on all three units, and only this
    // test rejects it.
    return name[i] == '\0';
  }

  // Borrowed, not copied: the byte vector must outlive the PeImage.
  const std::vector<uint8_t>& b_;
  std::vector<PeSection> sections_;
  uint32_t resourceRva_ = 0, resourceSize_ = 0;
  uint64_t resourceBase_ = 0;
};

// Walks the three levels of a resource tree: type, then id, then language. Each level's target
// word leads to the next, and the last one leads to the data entry.
std::string FromPe(const std::vector<uint8_t>& file, std::vector<uint8_t>* record) {
  PeImage pe(file);
  if (std::string e = pe.Parse(); !e.empty()) return e;
  constexpr uint32_t Subdirectory = 0x80000000u;
  uint32_t type = 0, id = 0, lang = 0;
  // Offset 0 is the root directory. The id passed has its top bit set, and Lookup compares ids
  // only for words without that bit, so only the name can match here.
  if (!pe.Lookup(0, 0xFFFFFFFFu, "PIPL", &type)) return "no PIPL resource";
  const std::string resourceId = std::to_string(kv::RegistrationResourceId);
  // The top bit of a target word marks a further directory and must be cleared before the rest
  // serves as an offset. A null name makes Lookup pass over named entries.
  if ((type & Subdirectory) == 0 ||
      !pe.Lookup(type & ~Subdirectory, kv::RegistrationResourceId, nullptr, &id))
    return "no PIPL resource with id " + resourceId;
  if ((id & Subdirectory) == 0 ||
      !pe.Lookup(id & ~Subdirectory, kv::RegistrationResourceLanguage, nullptr, &lang))
    return "no PIPL resource " + resourceId + " in language " +
           std::to_string(kv::RegistrationResourceLanguage);
  // The third level must hold data, not yet another directory.
  if ((lang & Subdirectory) != 0) return "PIPL resource " + resourceId + " is malformed";
  std::string error;
  if (!pe.Data(lang, record, &error)) return error;
  return {};
}

// ---- ELF ----

std::string FromElf(const std::vector<uint8_t>& b, std::vector<uint8_t>* record) {
  // Byte 4 is the ELF class (2 for 64-bit) and byte 5 the data order (1 for little-endian). The
  // size test comes first so that indexing them stays inside the vector.
  if (b.size() < 64 || b[4] != 2 || b[5] != 1) return "not a 64-bit little-endian ELF file";
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!ReadU64(b, 0x28, &shoff) || !ReadU16(b, 0x3A, &shentsize) || !ReadU16(b, 0x3C, &shnum) ||
      !ReadU16(b, 0x3E, &shstrndx))
    return "ELF header truncated";
  if (shentsize < 64 || shnum == 0 || shstrndx >= shnum) return "ELF file has no section table";
  // Reads one field of section header i, 8 bytes when wide and 4 otherwise. The step is the file's
  // own shentsize, which may be larger than the 64 bytes used here.
  auto header = [&](uint32_t i, uint32_t field, uint64_t* v, bool wide) {
    const uint64_t at = shoff + uint64_t{shentsize} * i + field;
    if (wide) return ReadU64(b, at, v);
    uint32_t v32 = 0;
    const bool ok = ReadU32(b, at, &v32);
    *v = v32;
    return ok;
  };
  // Section headers hold only offsets into the name table, so that table must be located and
  // bounded before a name can be compared.
  uint64_t strOff = 0, strSize = 0;
  if (!header(shstrndx, 24, &strOff, true) || !header(shstrndx, 32, &strSize, true) ||
      strOff > b.size() || b.size() - strOff < strSize)
    return "ELF section names outside the file";
  for (uint32_t i = 0; i < shnum; ++i) {
    uint64_t nameAt = 0, type = 0, offset = 0, size = 0;
    if (!header(i, 0, &nameAt, false) || !header(i, 4, &type, false) ||
        !header(i, 24, &offset, true) || !header(i, 32, &size, true))
      return "ELF section table truncated";
    // Five bytes are compared below, four letters and the ending zero, so a name starting closer
    // to the table's end cannot be PIPL and is skipped.
    if (nameAt + 5 > strSize) continue;
    const uint8_t* n = b.data() + strOff + nameAt;
    // The zero is part of the match; without it a section named PIPLX would be taken too.
    if (!(n[0] == 'P' && n[1] == 'I' && n[2] == 'P' && n[3] == 'L' && n[4] == 0)) continue;
    if (type == 8) return "ELF section PIPL holds no bytes";  // SHT_NOBITS
    if (size > MaxRecordSize || offset > b.size() || b.size() - offset < size)
      return "ELF section PIPL outside the file";
    record->assign(b.begin() + static_cast<std::ptrdiff_t>(offset),
                   b.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return {};
  }
  return "no PIPL section";
}

// ---- properties ----

std::string Code(const std::vector<uint8_t>& b, size_t at) {
  // Four-character codes are stored as little-endian words, so the bytes are reversed: "dnik" in
  // the record reads as "kind".
  std::string s(4, ' ');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>(b[at + 3 - i]);
  return s;
}

// Keeps text from the file on one line and free of control characters: a newline byte, for
// example, comes out as the four characters \x0A.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A counted string: length byte, characters, at least one zero.
bool CountedText(const std::vector<uint8_t>& d, std::string* text) {
  // The length byte counts only the characters, so 5 bytes of data can hold at most 4 of them.
  // Empty data has no length byte and is refused.
  if (d.empty() || size_t{d[0]} + 1 > d.size()) return false;
  text->assign(d.begin() + 1, d.begin() + 1 + d[0]);
  return true;
}

// Text without a length byte: it ends at the first zero or, failing that, at the end of the data.
std::string BareText(const std::vector<uint8_t>& d) {
  std::string s;
  for (uint8_t c : d) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

// Splits at the first '=', so later ones stay in the value: "a=b=c" gives key "a" and value "b=c".
// Without one the whole text is the value and *key is left as it was.
void SplitKey(const std::string& text, std::string* key, std::string* value) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *value = text;
    return;
  }
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
}

uint32_t U32Of(const std::vector<uint8_t>& d) {
  // Starts at zero because the result of the read is not looked at.
  uint32_t v = 0;
  ReadU32(d, 0, &v);
  return v;
}

// Whether the bytes a section or resource holds are one whole record: its header's property
// count and lengths must end where the bytes end (the last property's padding may be left
// out). A damaged section size otherwise hands over part of the record, or the record with
// whatever follows it, as though it were the record.
std::string CheckRecordExtent(const std::vector<uint8_t>& b) {
  uint32_t count = 0;
  if (!ReadU32(b, 6, &count)) return "registration record truncated in its header";
  // The read above reached byte 10, so the subtraction cannot wrap. A 42-byte record has room for
  // (42 - 10) / 16 = 2 properties.
  if (count > (b.size() - 10) / 16) return "registration record claims more properties than fit";
  // `end` is where the last property's data stops, and `at` is the same place rounded up to the
  // padding.
  uint64_t at = 10, end = 10;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!ReadU32(b, at + 12, &length) || b.size() - (at + 16) < length)
      return "registration record runs past the " + std::to_string(b.size()) +
             " bytes that hold it";
    end = at + 16 + length;
    // Padding is counted from the end of the 10-byte header, not from the record's start. One
    // property with 5 bytes of data gives end = 31 and at = 34, so a record of 31 to 34 bytes is
    // accepted.
    at = 10 + (end - 10 + 3) / 4 * 4;
  }
  if (b.size() < end || b.size() > at)
    return "registration record of " + std::to_string(at) + " bytes held in " +
           std::to_string(b.size());
  return {};
}

}  // namespace

// On failure *record is left empty, so a caller never gets bytes that did not pass the extent
// check.
std::string FindRegistrationBytes(const std::vector<uint8_t>& file, std::vector<uint8_t>* record) {
  const BinaryInfo info = InspectBinary(file);
  std::string error = "not a library (neither ELF nor PE)";
  if (info.format == BinaryFormat::Pe) error = FromPe(file, record);
  if (info.format == BinaryFormat::Elf) error = FromElf(file, record);
  if (error.empty()) error = CheckRecordExtent(*record);
  if (!error.empty()) record->clear();
  return error;
}

// Works in two passes: the first cuts the record into properties, the second reads the known keys.
// A failure in the first leaves the named fields at their defaults, though *out already holds the
// bytes and the properties read so far.
std::string DecodeRegistration(const std::vector<uint8_t>& b, Registration* out) {
  *out = Registration{};
  out->bytes = b;
  uint32_t reserved = 0, count = 0;
  if (!ReadU16(b, 0, &out->recordVersion) || !ReadU32(b, 2, &reserved) || !ReadU32(b, 6, &count))
    return "registration record truncated in its header";
  // Each property needs at least 16 bytes, which bounds the count by the record's size.
  if (count > (b.size() - 10) / 16) return "registration record claims more properties than fit";
  uint64_t at = 10;
  for (uint32_t i = 0; i < count; ++i) {
    RegistrationProperty p;
    // Counted from the start of the record, not of the file.
    p.offset = static_cast<uint32_t>(at);
    if (!ReadU32(b, at + 8, &p.id) || !ReadU32(b, at + 12, &p.length))
      return "registration record truncated in property " + std::to_string(i + 1);
    // Reading the length proved that at + 16 lies within the record, so this subtraction cannot
    // wrap.
    if (b.size() - (at + 16) < p.length)
      return "property " + std::to_string(i + 1) + " runs past the end of the record";
    p.vendor = Code(b, static_cast<size_t>(at));
    p.key = Code(b, static_cast<size_t>(at + 4));
    p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 16),
                  b.begin() + static_cast<std::ptrdiff_t>(at + 16 + p.length));
    const uint64_t used = at - 10 + 16 + p.length;
    at = 10 + (used + 3) / 4 * 4;
    out->properties.push_back(std::move(p));
    // Rounding may step past the end after the last property, whose padding may be absent; with
    // more properties to come it means the record is cut short.
    if (at > b.size() && i + 1 < count)
      return "registration record truncated after property " + std::to_string(i + 1);
  }
  // Keys are matched whatever the vendor. An unknown key, or data too short for the size tests, is
  // passed over without an error but stays in `properties`. If a key occurs twice, the later one
  // wins.
  for (const RegistrationProperty& p : out->properties) {
    const auto& d = p.data;
    std::string text;
    if (p.key == "kind" && d.size() >= 4) {
      out->kind = Code(d, 0);
    } else if (p.key == "name" && CountedText(d, &text)) {
      SplitKey(text, &out->nameKey, &out->name);
    } else if (p.key == "catg" && CountedText(d, &text)) {
      SplitKey(text, &out->categoryKey, &out->category);
    } else if (p.key == "8664") {
      out->entryPoint = BareText(d);
    } else if (p.key == "ePVR" && d.size() >= 4) {
      ReadU16(d, 0, &out->versionP[0]);
      ReadU16(d, 2, &out->versionP[1]);
    } else if (p.key == "eSVR" && d.size() >= 4) {
      ReadU16(d, 0, &out->versionS[0]);
      ReadU16(d, 2, &out->versionS[1]);
    } else if (p.key == "eVER") {
      out->effectVersion = U32Of(d);
    } else if (p.key == "eINF" && d.size() >= 2) {
      uint16_t v = 0;
      ReadU16(d, 0, &v);
      out->infoFlags = v;
    } else if (p.key == "eGLO") {
      out->globalFlags = U32Of(d);
    } else if (p.key == "kvFL") {
      out->hostFlags = U32Of(d);
    } else if (p.key == "eMNA" && CountedText(d, &text)) {
      out->matchName = text;
    }
  }
  return {};
}

std::string ReadRegistration(const std::string& path, Registration* out) {
  std::vector<uint8_t> file, record;
  // This error is returned as it comes, while the two below get the path put in front.
  if (std::string e = ReadWholeFile(path, &file); !e.empty()) return e;
  if (std::string e = FindRegistrationBytes(file, &record); !e.empty()) return path + ": " + e;
  if (std::string e = DecodeRegistration(record, out); !e.empty()) return path + ": " + e;
  return {};
}

// Unpacks bit fields from the top down: three of 4 bits from bits 19, 15 and 11, two bits of stage
// from bit 9, and 9 bits of build. 0x88A05 gives "1.1.1, stage 1, build 5".
std::string VersionWordText(uint32_t word) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u, stage %u, build %u", word >> 19 & 0xF,
                word >> 15 & 0xF, word >> 11 & 0xF, word >> 9 & 0x3, word & 0x1FF);
  return text;
}

std::string DescribeRegistration(const Registration& r) {
  char line[256];
  std::string s;
  // Callers below pass `line` itself as the value. It is converted to a std::string before the
  // call, so overwriting the buffer here does not disturb the text being printed.
  auto add = [&](const char* label, const std::string& value) {
    std::snprintf(line, sizeof line, "  %-14s %s\n", label, Printable(value).c_str());
    s += line;
  };
  std::snprintf(line, sizeof line, "registration record: %zu bytes, version %u, %zu properties\n",
                r.bytes.size(), static_cast<unsigned>(r.recordVersion), r.properties.size());
  s += line;
  add("kind", r.kind);
  add("name", r.name + "  (key " + r.nameKey + ")");
  add("category", r.category + "  (key " + r.categoryKey + ")");
  add("entry point", r.entryPoint + "  (x86-64)");
  std::snprintf(line, sizeof line, "%u.%u", r.versionP[0], r.versionP[1]);
  add("ePVR", line);
  std::snprintf(line, sizeof line, "%u.%u", r.versionS[0], r.versionS[1]);
  add("eSVR", line);
  std::snprintf(line, sizeof line, "0x%X", r.effectVersion);
  add("version", std::string(line) + " (" + VersionWordText(r.effectVersion) + ")");
  std::snprintf(line, sizeof line, "0x%X", r.infoFlags);
  add("info flags", line);
  std::snprintf(line, sizeof line, "0x%X", r.globalFlags);
  add("global flags", line);
  std::snprintf(line, sizeof line, "0x%X", r.hostFlags);
  add("host flags", line);
  add("match name", r.matchName);
  return s;
}

}  // namespace kvhost
