// The registration-record reader on fuzzed files: PE resource walk, ELF section lookup and the
// property decoder, as kvhost info runs them. The seeds are minimal PE and ELF libraries.
#include <vector>

#include "kvhost/core/binary_format.h"
#include "kvhost/core/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  kvhost::InspectBinary(file);
  std::vector<uint8_t> record;
  if (!kvhost::FindRegistrationBytes(file, &record).empty()) return 0;
  kvhost::Registration r;
  if (kvhost::DecodeRegistration(record, &r).empty()) kvhost::DescribeRegistration(r);
  // The record alone, too: the decoder sees every byte pattern, not only what a walk finds.
  kvhost::DecodeRegistration(file, &r);
  return 0;
}
