// The registration record as stored in both builds of the library, and the reader's
// behaviour on damaged files.
#include "entry/registration.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "kvhost/core/binary_format.h"
#include "kvhost/core/registration.h"
#include "tests/support/plugin_fixture.h"

namespace {

struct ExpectedProperty {
  uint32_t offset;
  const char* storedKey;  // as the bytes lie in the file
  const char* key;
  uint32_t length;
};

const ExpectedProperty Properties[] = {
    {10, "dnik", "kind", 4},   {30, "eman", "name", 36}, {82, "gtac", "catg", 40},
    {138, "4668", "8664", 12}, {166, "RVPe", "ePVR", 4}, {186, "RVSe", "eSVR", 4},
    {206, "REVe", "eVER", 4},  {226, "FNIe", "eINF", 2}, {246, "OLGe", "eGLO", 4},
    {266, "ANMe", "eMNA", 16}, {298, "LFvk", "kvFL", 4},
};

void ExpectTheRecord(const std::string& path) {
  SCOPED_TRACE(path);
  kvhost::Registration r;
  ASSERT_EQ(kvhost::ReadRegistration(path, &r), "");
  ASSERT_EQ(r.bytes.size(), 318u);
  EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), vizorel::RegistrationRecordBytes.begin()));
  ASSERT_EQ(r.properties.size(), 11u);
  for (size_t i = 0; i < 11; ++i) {
    const ExpectedProperty& e = Properties[i];
    EXPECT_EQ(r.properties[i].offset, e.offset) << e.key;
    EXPECT_EQ(std::memcmp(&r.bytes[e.offset], "N4QZ", 4), 0) << e.key;
    EXPECT_EQ(std::memcmp(&r.bytes[e.offset + 4], e.storedKey, 4), 0) << e.key;
    EXPECT_EQ(r.properties[i].key, e.key);
    EXPECT_EQ(r.properties[i].vendor, "ZQ4N");
    EXPECT_EQ(r.properties[i].id, 0u);
    EXPECT_EQ(r.properties[i].length, e.length) << e.key;
  }
  EXPECT_EQ(r.bytes[244], 0);  // the two uncounted padding bytes after eINF
  EXPECT_EQ(r.bytes[245], 0);
  EXPECT_EQ(std::memcmp(&r.bytes[26], "TKFe", 4), 0);
  EXPECT_EQ(r.kind, "eFKT");
  EXPECT_EQ(r.nameKey, "$$$/KV/Effect/Name/Vizorel");
  EXPECT_EQ(r.name, "Vizorel");
  EXPECT_EQ(r.categoryKey, "$$$/KV/Effect/Category/Distort");
  EXPECT_EQ(r.category, "Distort");
  EXPECT_EQ(r.entryPoint, "FilterMain");
  EXPECT_EQ(r.versionP[0], 2);
  EXPECT_EQ(r.versionP[1], 0);
  EXPECT_EQ(r.versionS[0], 13);
  EXPECT_EQ(r.versionS[1], 9);
  EXPECT_EQ(r.effectVersion, 0x88600u);
  EXPECT_EQ(r.infoFlags, 0u);
  EXPECT_EQ(r.globalFlags, 0x1200u);
  EXPECT_EQ(r.hostFlags, 0u);
  EXPECT_EQ(r.matchName, "QORT Vizorel");
}

std::vector<uint8_t> PluginBytes() {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(kvhost::ReadWholeFile(PluginPath(), &bytes), "");
  return bytes;
}

// Byte positions worth damaging: every header byte and a sample of the rest.
std::vector<size_t> DamagePoints(size_t size) {
  std::vector<size_t> points;
  for (size_t i = 0; i < size && i < 1024; ++i) points.push_back(i);
  for (size_t i = 1024; i < size; i += 241) points.push_back(i);
  points.push_back(size - 1);
  return points;
}

}  // namespace

TEST(RegistrationRecord, ThisBuildCarriesTheExactBytes) { ExpectTheRecord(PluginPath()); }

TEST(RegistrationRecord, TheOtherBuildCarriesTheSameBytes) {
  std::vector<uint8_t> probe;
  if (!kvhost::ReadWholeFile(OtherPluginPath(), &probe).empty())
    GTEST_SKIP() << "the other platform's build is not there: " << OtherPluginPath();
  ExpectTheRecord(OtherPluginPath());
}

TEST(RegistrationRecord, VersionAndFlagsMatchStartup) {
  kvhost::Registration r;
  ASSERT_EQ(
      kvhost::DecodeRegistration(
          {vizorel::RegistrationRecordBytes.begin(), vizorel::RegistrationRecordBytes.end()}, &r),
      "");
  kvhost::Host host(1);
  ASSERT_EQ(host.Load(PluginPath()), "");
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  EXPECT_EQ(host.Output().version, r.effectVersion);
  EXPECT_EQ(host.Output().flags, r.globalFlags);
  host.Shutdown();
}

TEST(RegistrationReader, TruncatedFilesNeverYieldADamagedRecord) {
  const std::vector<uint8_t> file = PluginBytes();
  for (size_t length : DamagePoints(file.size())) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<uint8_t> record;
    const std::string error = kvhost::FindRegistrationBytes(cut, &record);
    // A cut past the record (ELF section table aside) may still find it intact.
    if (error.empty()) {
      EXPECT_EQ(record.size(), 318u) << "cut at " << length;
    }
  }
}

// One damaged byte anywhere in the file: the reader refuses the file, or what it reads is the
// record as it lies in that file (the damage inside it, when it fell there), never bytes from
// somewhere else taken for it.
TEST(RegistrationReader, DamagedFilesGiveAnErrorOrTheRecordAsItLies) {
  const std::vector<uint8_t> file = PluginBytes();
  const auto& good = vizorel::RegistrationRecordBytes;
  const auto found = std::search(file.begin(), file.end(), good.begin(), good.end());
  ASSERT_NE(found, file.end());
  const size_t recordAt = static_cast<size_t>(found - file.begin());
  std::mt19937 random(12345);
  size_t refused = 0, read = 0;
  std::vector<uint8_t> damaged = file;  // one byte damaged at a time, put back after each
  for (size_t at : DamagePoints(file.size())) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(random())}) {
      damaged[at] = value;
      std::vector<uint8_t> record;
      const bool refusedHere = !kvhost::FindRegistrationBytes(damaged, &record).empty();
      damaged[at] = file[at];
      if (refusedHere) {
        ++refused;
        continue;
      }
      ++read;
      std::vector<uint8_t> expected(good.begin(), good.end());
      if (at >= recordAt && at < recordAt + expected.size()) expected[at - recordAt] = value;
      EXPECT_EQ(record, expected) << "byte " << at << " set to " << int{value};
      kvhost::Registration r;
      if (kvhost::DecodeRegistration(record, &r).empty()) {
        EXPECT_EQ(r.bytes, record);
      }
    }
  }
  // Both outcomes happen: damaged headers are refused, damage elsewhere leaves the record.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}

TEST(RegistrationReader, DamagedRecordsGiveAnError) {
  const std::vector<uint8_t> good(vizorel::RegistrationRecordBytes.begin(),
                                  vizorel::RegistrationRecordBytes.end());
  kvhost::Registration r;
  for (size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> cut(good.begin(),
                                   good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_NE(kvhost::DecodeRegistration(cut, &r), "");
  }
  std::vector<uint8_t> huge = good;
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;  // property count
  EXPECT_NE(kvhost::DecodeRegistration(huge, &r), "");
  std::vector<uint8_t> longProperty = good;
  longProperty[10 + 12] = 0xF0;  // first property's length
  longProperty[10 + 15] = 0x7F;
  EXPECT_NE(kvhost::DecodeRegistration(longProperty, &r), "");
}
