// Shared pieces of the filter's tests.
#include "tests/kvhost/frei0r/support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvhost/engine/session.h"
#include "kvhost/media/image_io.h"

namespace frei0r_test {
// Gives the tests one loaded filter and one parameter table per process, each built on first use
// in a function-local static, and the steps around them: running host programs, moving frames
// through files, rendering directly and comparing bytes. The filter is released from its
// unique_ptr and not deleted here, so it stays loaded for instances in later tests. Frames pass
// between these functions as packed RGBA, and the image functions convert to and from the engine's
// pixel type.
Plugin& Filter() {
  static Plugin* plugin = [] {
    std::string error;
    Plugin* p = Plugin::Load(VIZOREL_FILTER_PATH, &error).release();
    if (p == nullptr) {
      ADD_FAILURE() << "cannot load " << VIZOREL_FILTER_PATH << ": " << error;
      // The function returns a reference, so there is nothing to hand back after a failed load.
      std::abort();
    }
    return p;
  }();
  return *plugin;
}

// The session is needed just while the table is built and is stopped before the table is kept. The
// checks are EXPECT because ASSERT cannot return from a lambda with a value. They run once, so a
// failure is reported in the first test that asks, and later tests get the same table.
const std::vector<kvhost::frei0r::Parameter>& EffectParameters() {
  static const std::vector<kvhost::frei0r::Parameter> params = [] {
    kvhost::engine::Session session(1);
    EXPECT_EQ(session.Start(VIZOREL_PLUGIN_PATH), "");
    std::string error;
    std::vector<kvhost::frei0r::Parameter> p =
        kvhost::frei0r::BuildParameters(session.Controls(), &error);
    EXPECT_EQ(error, "");
    session.Stop();
    return p;
  }();
  return params;
}

const kvhost::frei0r::Parameter* EffectParameter(const std::string& name) {
  for (const kvhost::frei0r::Parameter& p : EffectParameters()) {
    // Points into the static table, so it stays valid for later use in the test.
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH gives no directories, hence an empty result. An empty entry between colons gives
  // the bare name, which is looked up in the current folder.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (std::filesystem::path(dir) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& folder) {
  // A host that hangs ends the run in a minute and a half with timeout's status, rather than the
  // suite's own limit much later.
  return kvhost::testing::RunProgram(
      argv, kvhost::testing::RunOptions().Set(env).In(folder).Timeout(HostTimeoutSeconds));
}

std::map<std::string, std::string> HostEnvironment(const std::string& scratch) {
  return {
      {"FREI0R_PATH", std::filesystem::path(VIZOREL_FILTER_PATH).parent_path().string()},
      // A registry of the test's own, so that nothing cached elsewhere is used.
      {"GST_REGISTRY", (std::filesystem::path(scratch) / "gst-registry.bin").string()},
  };
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Rgba& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and
  // another program can read the file at once.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void WritePng(const std::string& path, const Rgba& frame, int width, int height) {
  kvhost::media::Image image(width, height);
  for (int i = 0; i < width * height; ++i) {
    const uint8_t* p = &frame[static_cast<size_t>(i) * 4];
    // Pixel8 is initialised alpha first, so the fourth RGBA byte moves to the front.
    image.Data()[i] = kv::Pixel8{p[3], p[0], p[1], p[2]};
  }
  ASSERT_EQ(kvhost::media::WriteImage(path, image), "");
}

Rgba ReadPng(const std::string& path, int* width, int* height) {
  kvhost::media::Image image;
  const std::string e = kvhost::media::ReadImage(path, image);
  // A failed read is recorded but does not stop the function; the caller still gets whatever the
  // image holds.
  EXPECT_EQ(e, "");
  if (width) *width = image.Width();
  if (height) *height = image.Height();
  Rgba out(image.PixelCount() * 4);
  for (size_t i = 0; i < image.PixelCount(); ++i) {
    const kv::Pixel8& p = image.Data()[i];
    out[i * 4 + 0] = p.red;
    out[i * 4 + 1] = p.green;
    out[i * 4 + 2] = p.blue;
    out[i * 4 + 3] = p.alpha;
  }
  return out;
}

std::string Difference(const Rgba& expected, const Rgba& actual, int width) {
  // Checked first because the loops below index both frames by the expected size.
  if (expected.size() != actual.size()) {
    return "sizes differ: expected " + std::to_string(expected.size()) + " bytes, got " +
           std::to_string(actual.size());
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    // Byte 330 belongs to pixel 82, which at width 20 is x=2, y=4.
    const size_t pixel = i / 4;
    const size_t frameBytes = expected.size();
    auto show = [&](const Rgba& f) {
      const uint8_t* p = &f[pixel * 4];
      return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
             std::to_string(p[2]) + ", " + std::to_string(p[3]) + ")";
    };
    size_t differing = 0;
    // Counts pixels rather than bytes: one with three wrong channels counts once.
    for (size_t j = 0; j < frameBytes; j += 4) {
      if (std::memcmp(&expected[j], &actual[j], 4) != 0) ++differing;
    }
    return "first difference at pixel x=" + std::to_string(pixel % width) +
           " y=" + std::to_string(pixel / width) + ": expected RGBA " + show(expected) + ", got " +
           show(actual) + "; " + std::to_string(differing) + " pixels differ";
  }
  return {};
}

std::vector<Rgba> RenderInMinimalHost(const std::vector<Rgba>& frames, int width, int height,
                                      const std::vector<Setting>& settings) {
  Instance instance(Filter(), width, height);
  EXPECT_TRUE(instance.Valid());
  for (const Setting& s : settings) instance.Set(s);
  std::vector<Rgba> out;
  // Times step as at 25 frames a second, so frame 3 is rendered at 0.12 s. The single instance
  // carries any state of the filter from frame to frame.
  for (size_t i = 0; i < frames.size(); ++i) out.push_back(instance.Update(frames[i], i / 25.0));
  return out;
}

}  // namespace frei0r_test
