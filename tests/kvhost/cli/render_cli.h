// kvhost render run as a user runs it, for the end-to-end tests: the built tool on the built
// plug-in in a scratch folder, its exit status and stderr, and the layers it reads.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "kvhost/media/image_io.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::media {

using ToolRun = testing::ProgramRun;
using testing::RunOptions;
using testing::ShellQuote;

class RenderCli : public testing::ScratchDir {
 protected:
  ToolRun Kvhost(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return testing::RunKvhost(args, options);
  }
  ToolRun Render(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), {"render", VIZOREL_PLUGIN_PATH, "--quiet"});
    return Kvhost(args, options);
  }
  // An opaque layer whose colour varies smoothly, so a magnified pixel differs from its
  // neighbour's original.
  std::string Layer(const std::string& name, int32_t w = 64, int32_t h = 48) {
    Image image(w, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        image.At(x, y) = kv::Pixel8{255, static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                                    static_cast<uint8_t>((x + y) * 2)};
    EXPECT_EQ(WriteImage(Path(name), image), "");
    return Path(name);
  }
  Image Read(const std::string& name) {
    Image image;
    EXPECT_EQ(ReadImage(Path(name), image), "") << name;
    return image;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> temps;
    for (const std::string& n : Listing())
      if (n.find(".kvtmp") != std::string::npos) temps.push_back(n);
    return temps;
  }
};

}  // namespace kvhost::media
