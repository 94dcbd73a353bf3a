// What kvhost render keeps of a still: the source's layout, sample type and depth, its own
// samples wherever the effect left a pixel as it was, no alpha added to an opaque picture
// unless the effect made one transparent, and the orientation a viewer shows. Inputs are made
// by oiiotool and ffmpeg; outputs are read back raw through OpenImageIO.
#include <OpenImageIO/imageio.h>

#include <cstdlib>

#include "tests/kvhost/cli/render_cli.h"

namespace kvhost::media {
namespace {

// A file's samples as stored, with its header.
struct Raw {
  OIIO::ImageSpec header;
  std::vector<uint8_t> bytes;
  size_t PixelBytes() const { return header.pixel_bytes(true); }
  const uint8_t* At(int x, int y) const {
    return bytes.data() + (static_cast<size_t>(y) * header.width + x) * PixelBytes();
  }
};

Raw ReadRaw(const std::string& path) {
  Raw raw;
  auto in = OIIO::ImageInput::create(path);
  const bool opened = in && in->open(path, raw.header);
  EXPECT_TRUE(opened) << path << ": " << OIIO::geterror();
  if (!opened) return raw;
  raw.bytes.resize(raw.header.image_bytes(true));
  EXPECT_TRUE(in->read_image(0, 0, 0, -1, OIIO::TypeDesc::UNKNOWN, raw.bytes.data()));
  return raw;
}

class ImageFidelity : public RenderCli {
 protected:
  void Make(const std::string& command) {
    const std::string line = command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  std::string Oiio(const std::string& name, const std::string& pattern, int channels,
                   const std::string& type) {
    Make("oiiotool --pattern " + pattern + " 64x48 " + std::to_string(channels) + " -d " + type +
         " -o " + ShellQuote(Path(name)));
    return Path(name);
  }
  static bool SamePixel(const kv::Pixel8& a, const kv::Pixel8& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
  }
};

struct Source {
  const char* file;
  const char* made;  // what makes it: an oiiotool pattern and type, or ffmpeg's palette PNG
  const char* pattern;
  int channels;
  const char* type;
  const char* stored;  // the type as OpenImageIO reads it back
};

// Every pixel whose 8-bit value the effect left alone has the source's own samples, exactly;
// the output has the source's channels, type and depth. At 100 % the lens changes nothing.
TEST_F(ImageFidelity, PixelsLeftAloneKeepTheSourcesSamplesInItsLayout) {
  const Source sources[] = {
      {"deep.tif", "oiio", "fill:top=0.1,0.5,0.9:bottom=0.9,0.2,0.3", 3, "uint16", "uint16"},
      {"bright.exr", "oiio", "fill:top=0,0.5,3:bottom=4,0.25,0.001", 3, "half", "half"},
      {"float.exr", "oiio", "fill:top=-0.5,0.5,0.9:bottom=2.5,0.2,0.3", 3, "float", "float"},
      {"film.dpx", "oiio", "fill:top=0.1,0.5,0.9:bottom=0.9,0.2,0.3", 3, "uint10", "uint10"},
      {"grey.png", "oiio", "fill:top=0.1:bottom=0.9", 1, "uint8", "uint8"},
      {"palette.png", "ffmpeg", "", 3, "", "uint8"},
  };
  const std::vector<std::vector<std::string>> setups = {
      {"--set", "Magnification=100"},
      {"--set", "Magnification=300", "--set", "Size=10", "--set", "Center=30,20"},
  };
  for (const Source& s : sources) {
    std::string in = Path(s.file);
    if (std::string(s.made) == "oiio")
      in = Oiio(s.file, s.pattern, s.channels, s.type);
    else
      Make("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48 -frames:v 1 -pix_fmt pal8 " +
           ShellQuote(in));
    const Raw source = ReadRaw(in);
    const Image source8 = Read(s.file);
    for (const auto& setup : setups) {
      SCOPED_TRACE(std::string(s.file) + " " + setup[1]);
      const std::string out = "out." + std::filesystem::path(s.file).extension().string().substr(1);
      std::vector<std::string> args = {"-i", in, "-o", Path(out)};
      args.insert(args.end(), setup.begin(), setup.end());
      const ToolRun r = Render(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Raw written = ReadRaw(Path(out));
      ASSERT_EQ(written.header.width, 64);
      ASSERT_EQ(written.header.height, 48);
      EXPECT_EQ(written.header.nchannels, s.channels) << "no alpha added to an opaque picture";
      const int bits = written.header.get_int_attribute("oiio:BitsPerSample", 0);
      EXPECT_EQ(bits != 0 && bits != int(written.header.format.size() * 8)
                    ? "uint" + std::to_string(bits)
                    : std::string(written.header.format.c_str()),
                s.stored);
      const Image written8 = Read(out);
      int64_t alone = 0, changed = 0;
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
          if (!SamePixel(source8.At(x, y), written8.At(x, y))) {
            ++changed;
            continue;
          }
          ++alone;
          ASSERT_EQ(std::memcmp(source.At(x, y), written.At(x, y), source.PixelBytes()), 0)
              << "pixel " << x << "," << y << " was left alone and lost its samples";
        }
      if (setup[1] == "Magnification=100")
        EXPECT_EQ(changed, 0);
      else
        EXPECT_GT(changed, 100) << alone;  // the lens did something
    }
  }
}

// An opaque picture gains alpha only where the effect made it transparent; the samples of a
// grown layer's input stay where the input sits in it.
TEST_F(ImageFidelity, AlphaOnlyWhenTheEffectMakesTransparency) {
  const std::string grey = Oiio("grey.png", "fill:top=0.1:bottom=0.9", 1, "uint8");
  const std::string deep = Oiio("deep.tif", "fill:top=0.1,0.5,0.9:bottom=0.9,0.2,0.3", 3, "uint16");
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> setup;
    int channels;
    int width, height, originX, originY;
  } const cases[] = {
      {"grey, the lens alone on a transparent layer",
       grey,
       {"--set", "Blending Mode=None", "--set", "Size=10"},
       2,
       64,
       48,
       0,
       0},
      {"16-bit, the layer grown around a lens past its top-left corner",
       deep,
       {"--set", "Resize Layer=on", "--set", "Center=4,4", "--set", "Size=12"},
       4,
       69,
       53,
       5,
       5},
      {"16-bit, a lens inside the layer", deep, {"--set", "Size=12"}, 3, 64, 48, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = c.input == grey ? "out.png" : "out.tif";
    std::vector<std::string> args = {"-i", c.input, "-o", Path(out)};
    args.insert(args.end(), c.setup.begin(), c.setup.end());
    const ToolRun r = Render(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Raw written = ReadRaw(Path(out)), source = ReadRaw(c.input);
    EXPECT_EQ(written.header.nchannels, c.channels);
    EXPECT_EQ(written.header.format, source.header.format);
    ASSERT_EQ(written.header.width, c.width);
    ASSERT_EQ(written.header.height, c.height);
    // A corner the lens never reaches: transparent beside the lens alone, else the source's
    // colour samples, opaque.
    const uint8_t* corner = written.At(c.originX + 63, c.originY + 47);
    if (c.channels == 2)
      EXPECT_EQ(corner[1], 0);
    else
      EXPECT_EQ(std::memcmp(corner, source.At(63, 47), source.PixelBytes()), 0);
  }
}

// A picture stored sideways (EXIF Orientation) is rendered and written upright, and Center is
// in the upright picture's pixels, as a viewer shows it.
TEST_F(ImageFidelity, StillsAreTurnedUprightAndTheLensSitsWhereTheUserSeesIt) {
  // Stored 40 x 24 with red, green, blue and white corners (top left, top right, bottom left,
  // bottom right); each orientation names the corners its upright top left and top right show.
  const kv::Pixel8 red{255, 255, 0, 0}, green{255, 0, 255, 0}, blue{255, 0, 0, 255},
      white{255, 255, 255, 255};
  struct Case {
    int orientation;
    const char* ext;
    kv::Pixel8 topLeft, topRight;
  } const cases[] = {
      {2, "tif", green, red},   {3, "tif", white, blue}, {4, "tif", blue, white},
      {5, "tif", red, blue},    {6, "tif", blue, red},   {7, "tif", white, green},
      {8, "tif", green, white}, {6, "jpg", blue, red},
  };
  std::string make =
      "oiiotool --pattern "
      "fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1 "
      "40x24 3 -d uint8";
  auto name = [](const Case& c) { return "o" + std::to_string(c.orientation) + "." + c.ext; };
  for (const Case& c : cases)
    make += " --orientation " + std::to_string(c.orientation) + " -o " + ShellQuote(Path(name(c)));
  Make(make);
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c));
    // The lens alone, 3 pixels across, around (4, 4) of the upright picture, for the cases
    // that turn it a quarter; the layer under a lens that changes nothing for the others.
    const bool turned = c.orientation >= 5;
    const bool lensAlone =
        std::string(c.ext) == "tif" && (c.orientation == 6 || c.orientation == 8);
    const std::string blending = lensAlone ? "None" : "Normal";
    const ToolRun r = Render({"-i", Path(name(c)), "-o", Path("up.png"), "--set",
                              "Blending Mode=" + blending, "--set", "Size=3", "--set", "Feather=0",
                              "--set", "Magnification=100", "--set", "Center=4,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image up = Read("up.png");
    ASSERT_EQ(up.Width(), turned ? 24 : 40);
    ASSERT_EQ(up.Height(), turned ? 40 : 24);
    EXPECT_EQ(ReadRaw(Path("up.png")).header.get_int_attribute("Orientation", 1), 1);
    if (lensAlone) {
      EXPECT_EQ(up.At(4, 4).alpha, 255);
      for (auto [x, y] : {std::pair{0, 0}, {9, 4}, {4, 9}}) EXPECT_EQ(up.At(x, y).alpha, 0);
      continue;
    }
    const int tolerance = std::string(c.ext) == "jpg" ? 48 : 0;
    const kv::Pixel8 tl = up.At(0, 0), tr = up.At(up.Width() - 1, 0);
    for (auto [got, want] : {std::pair{tl, c.topLeft}, std::pair{tr, c.topRight}}) {
      EXPECT_NEAR(got.red, want.red, tolerance);
      EXPECT_NEAR(got.green, want.green, tolerance);
      EXPECT_NEAR(got.blue, want.blue, tolerance);
    }
  }
}

TEST_F(ImageFidelity, DeepInputSaysTheLensIsComputedInEightBits) {
  const std::string in = Oiio("bright.exr", "fill:top=0,0.5,3:bottom=4,0.25,0.001", 3, "half");
  const ToolRun r = Kvhost({"render", VIZOREL_PLUGIN_PATH, "-i", in, "-o", Path("out.exr")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the lens is computed in 8 bits; every pixel it left as it was keeps the "
                       "input's half float samples exactly"),
            std::string::npos)
      << r.err;
  const ToolRun eight =
      Kvhost({"render", VIZOREL_PLUGIN_PATH, "-i", Layer("l.png"), "-o", Path("out.png")});
  EXPECT_EQ(eight.err.find("8 bits"), std::string::npos) << eight.err;
}

}  // namespace
}  // namespace kvhost::media
