// Writes a golden case's image-library-free files (input.argb, expected.txt) from its PNGs, for
// scripts/regenerate-goldens. The input is written as the effect receives it, reduced when the
// case's arguments downsample.
#include <cstdio>
#include <string>

#include "kvhost/engine/downsample.h"
#include "kvhost/media/image_io.h"
#include "tests/golden/golden_raw.h"

namespace {

GoldenPixels Pixels(const kvhost::engine::Frame& image) {
  GoldenPixels g;
  g.width = image.Width();
  g.height = image.Height();
  // Takes width * height pixels in one run, so the frame's rows must lie back to back; size_t
  // keeps the product from overflowing int.
  g.pixels.assign(image.Data(), image.Data() + size_t(g.width) * g.height);
  return g;
}

// Returns 1 so that main can print the reason and exit with a failure status in one statement.
int Fail(const std::string& line) {
  std::fprintf(stderr, "kvhost_golden_files: %s\n", line.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvhost::engine;
  using kvhost::media::Image;
  using kvhost::media::ReadImage;
  if (argc != 2) return Fail("usage: kvhost_golden_files CASE_FOLDER");
  const std::string dir = argv[1];
  Downsample downsample;
  const std::vector<std::string> args = ReadGoldenArgs(dir + "/args.txt");
  // Stopping one short of the end keeps args[i + 1] in range: a last "--downsample" with no value
  // is passed over, and an empty list runs no turns.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--downsample")
      if (std::string e = ParseDownsample(args[i + 1], downsample); !e.empty()) return Fail(e);
  // Both PNGs are read before anything is written, so an unreadable one leaves the case's existing
  // files as they were.
  Image input, expected;
  if (std::string e = ReadImage(dir + "/input.png", input); !e.empty()) return Fail(e);
  if (std::string e = ReadImage(dir + "/expected.png", expected); !e.empty()) return Fail(e);
  if (!WriteGoldenRaw(dir + "/input.argb", Pixels(ReduceFrame(input, downsample))))
    return Fail(dir + "/input.argb: cannot write");
  std::FILE* summary = std::fopen((dir + "/expected.txt").c_str(), "w");
  if (summary == nullptr) return Fail(dir + "/expected.txt: cannot write");
  std::fprintf(summary, "%s\n", GoldenSummary(Pixels(expected)).c_str());
  // Closing flushes the buffered line, so a full disk may show only here.
  return std::fclose(summary) == 0 ? 0 : Fail(dir + "/expected.txt: cannot write");
}
