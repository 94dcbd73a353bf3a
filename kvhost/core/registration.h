// Reads an effect's registration record from a library file without loading it: the PE
// resource (type "PIPL", id 16000, language 1033) or the ELF section "PIPL", then decodes the
// properties. Every offset is bounds-checked; a damaged file gives an error line, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost {

struct RegistrationProperty {
  uint32_t offset = 0;  // from the start of the record
  std::string vendor;   // four-character codes, read back in their natural order
  std::string key;
  uint32_t id = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;
};

struct Registration {
  std::vector<uint8_t> bytes;  // the whole record as stored
  uint16_t recordVersion = 0;
  std::vector<RegistrationProperty> properties;

  // The properties the host understands; empty or 0 when absent.
  std::string kind;
  std::string nameKey, name;          // "$$$/KV/Effect/Name/Vizorel" and "Vizorel"
  std::string categoryKey, category;  // likewise for the category
  std::string entryPoint;             // "8664"
  uint16_t versionP[2] = {0, 0};      // ePVR as two u16
  uint16_t versionS[2] = {0, 0};      // eSVR as two u16
  uint32_t effectVersion = 0;         // eVER
  uint32_t infoFlags = 0;             // eINF
  uint32_t globalFlags = 0;           // eGLO
  uint32_t hostFlags = 0;             // kvFL
  std::string matchName;              // eMNA
};

// Finds the record's bytes in a file image (PE or ELF). Returns "" or one line.
std::string FindRegistrationBytes(const std::vector<uint8_t>& file, std::vector<uint8_t>* record);
// Decodes a record. Returns "" or one line.
std::string DecodeRegistration(const std::vector<uint8_t>& record, Registration* out);
// Both, from a path.
std::string ReadRegistration(const std::string& path, Registration* out);
// A packed version word (eVER) as a person reads it: "1.1.0, stage 3, build 0".
std::string VersionWordText(uint32_t word);
// The decoded record as kvhost info prints it.
std::string DescribeRegistration(const Registration& r);

}  // namespace kvhost
