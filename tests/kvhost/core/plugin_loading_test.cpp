// The loader's refusals, each with its own line, and the real library loading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvhost/core/plugin.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / ("kvhost_test_" + name);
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
  b[18] = static_cast<uint8_t>(machine), b[19] = static_cast<uint8_t>(machine >> 8);
  return b;
}

std::vector<uint8_t> PeHeader(uint16_t machine) {
  std::vector<uint8_t> b(256, 0);
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x80;
  b[0x80] = 'P', b[0x81] = 'E';
  b[0x84] = static_cast<uint8_t>(machine), b[0x85] = static_cast<uint8_t>(machine >> 8);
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
  const auto foreign = ElfHeader(62);
  const auto wrongArch = PeHeader(0xAA64);
#else
  const auto foreign = PeHeader(0x8664);
  const auto wrongArch = ElfHeader(183);
#endif
  struct Case {
    std::string path, expected;
  };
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
  ASSERT_NE(plugin, nullptr) << error;
  EXPECT_NE(plugin->Entry(), nullptr);
}

// Special files are refused from a look at them, never opened for reading: a FIFO would block.
TEST(PluginLoading, OnlyARegularFileIsAPlugin) {
  struct Case {
    std::string path, expected;
  };
  std::vector<Case> cases = {{std::filesystem::temp_directory_path().string(), "is a directory"}};
#if defined(_WIN32)
  // The runtime's look at a device name finds no file; any one line will do.
  cases.push_back({"NUL", "NUL: "});
#else
  const std::string fifo =
      (std::filesystem::temp_directory_path() / ("kvhost_test_fifo_" + std::to_string(::getpid())))
          .string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "is a FIFO, not a regular file"});
  cases.push_back({"/dev/null", "is a device, not a regular file"});
#endif
  for (const Case& c : cases) {
    const std::string error = OpenError(c.path);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    kvhost::Registration record;
    const std::string recordError = kvhost::ReadRegistration(c.path, &record);
    EXPECT_NE(recordError.find(c.expected), std::string::npos) << recordError;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
#if !defined(_WIN32)
  std::filesystem::remove(fifo);
#endif
}

// A library still loaded from a path that now names another file (the loaders hand back what
// they know by name) is refused: the bytes read and the library that would run differ.
TEST(PluginLoading, AnOlderLibraryUnderTheSameNameIsNotTaken) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "kvhost_test_replaced";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "replaced.kvx";
  fs::copy_file(VIZOREL_PLUGIN_PATH, path);
  std::string error;
  auto first = kvhost::Plugin::Open(path.string(), &error);
  ASSERT_NE(first, nullptr) << error;
  ASSERT_NE(first->Record(), nullptr) << first->RecordError();
  fs::rename(path, dir / "replaced.old");
  fs::copy_file(VIZOREL_NO_ENTRY_PATH, path);
  EXPECT_EQ(kvhost::Plugin::Open(path.string(), &error), nullptr);
  EXPECT_NE(error.find("is not the file read"), std::string::npos) << error;
  first.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
