// The loader's refusals, each with its own line, and the real library loading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvhost/core/plugin.h"

namespace {

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("kvhost_test_" + name);
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the caller gets the path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// The first bytes of an ELF shared object for `machine`, enough for the loader to classify.
std::vector<uint8_t> ElfHeader(uint16_t machine) {
  std::vector<uint8_t> b(64, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
  b[16] = 3;  // ET_DYN
  // The machine number goes in low byte first, in keeping with the little-endian mark in b[5]: 183
  // becomes 0xB7, 0x00.
  b[18] = static_cast<uint8_t>(machine), b[19] = static_cast<uint8_t>(machine >> 8);
  return b;
}

std::vector<uint8_t> PeHeader(uint16_t machine) {
  std::vector<uint8_t> b(256, 0);
  // The four bytes at 0x3C hold the offset of the PE signature, here 0x80. The zero fill supplies
  // the rest of that offset and the two nulls that end the signature.
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x80;
  b[0x80] = 'P', b[0x81] = 'E';
  b[0x84] = static_cast<uint8_t>(machine), b[0x85] = static_cast<uint8_t>(machine >> 8);
  // The flags follow the 4-byte signature and 18 bytes of file header. The + 1 picks their high
  // byte, so 0x20 there reads as 0x2000.
  b[0x80 + 22 + 1] = 0x20;  // IMAGE_FILE_DLL
  return b;
}

std::string OpenError(const std::string& path) {
  std::string error;
  EXPECT_EQ(kvhost::Plugin::Open(path, &error), nullptr) << path;
  return error;
}

}  // namespace

TEST(PluginLoading, EachRefusalSaysWhy) {
#if defined(_WIN32)
  // The foreign file has the other platform's format; the wrong-architecture file has this
  // platform's format with another machine number, so it gets past the format check.
  const auto foreign = ElfHeader(62);
  const auto wrongArch = PeHeader(0xAA64);
#else
  const auto foreign = PeHeader(0x8664);
  const auto wrongArch = ElfHeader(183);
#endif
  struct Case {
    std::string path, expected;
  };
  // The first row adds a suffix to the path of a file just written, which gives a name that this
  // test never creates.
  const Case cases[] = {
      {WriteTemp("missing_does_not_exist", {}) + ".nothere", "no such file"},
      {WriteTemp("text.kvx", {'h', 'e', 'l', 'l', 'o'}), "not a library"},
      {WriteTemp("empty.kvx", {}), "not a library"},
      {WriteTemp("arm.kvx", wrongArch), "wrong architecture"},
      {WriteTemp("foreign.kvx", foreign), "wrong format"},
      {VIZOREL_NO_ENTRY_PATH, "no FilterMain"},
  };
  for (const Case& c : cases) {
    const std::string error = OpenError(c.path);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(PluginLoading, TheBuiltLibraryExportsFilterMain) {
  std::string error;
  auto plugin = kvhost::Plugin::Open(VIZOREL_PLUGIN_PATH, &error);
  // Stops the test on a failed load, since the next line dereferences the pointer.
  ASSERT_NE(plugin, nullptr) << error;
  EXPECT_NE(plugin->Entry(), nullptr);
}
