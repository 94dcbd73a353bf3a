// Image files in and out: round trips per format, alpha handling, sample conversion, hostile
// files and the no-partial-file write.
#include "kvhost/tool/image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>

#include "tests/scratch_dir.h"

namespace kvhost::tool {
namespace {

using ImageIo = testing::ScratchDir;

// Smooth ramps (so JPEG's error stays small) and alpha steps including 0 and 255.
Image Pattern(int w, int h) {
  // Both sizes must be at least 2, as the ramps divide by w - 1 and h - 1. The left half is
  // opaque; in the right half alpha climbs from 0 in the top row to 255 in the bottom one, so row
  // 24 of a 64x48 image has 24 * 255 / 47 = 130.
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.At(x, y) = kv::Pixel8{static_cast<uint8_t>(x < w / 2 ? 255 : (y * 255) / (h - 1)),
                                static_cast<uint8_t>((x * 255) / (w - 1)),
                                static_cast<uint8_t>((y * 255) / (h - 1)),
                                static_cast<uint8_t>(((x + y) * 255) / (w + h - 2))};
  return img;
}

// A premultiplied format cannot keep the colour of a fully transparent pixel.
int MaxDifference(const Image& a, const Image& b, bool withAlpha, bool premultiplied = false) {
  // b must be at least as large as a, because the loops take their limits from a.
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const kv::Pixel8 p = a.At(x, y), q = b.At(x, y);
      if (premultiplied && p.alpha == 0) {
        // Alpha still has to come back as 0, so the alpha that was read is itself the difference;
        // the colour is left out.
        worst = std::max(worst, static_cast<int>(q.alpha));
        continue;
      }
      worst = std::max(
          {worst, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
      if (withAlpha) worst = std::max(worst, std::abs(p.alpha - q.alpha));
    }
  return worst;
}

// Writes raw samples with OpenImageIO itself, to make inputs our writer never produces.
template <typename T>
void WriteRaw(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
              const std::vector<T>& samples, OIIO::TypeDesc storedAs = OIIO::TypeDesc::UNKNOWN) {
  // ASSERT_* returns from this helper alone: a failure marks the test as failed, but the caller
  // goes on to its next statement.
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  // type describes the samples in memory and storedAs those in the file; UNKNOWN stores them as
  // they are given, and another value has the library convert while writing.
  OIIO::ImageSpec layout(w, h, nch, storedAs == OIIO::TypeDesc::UNKNOWN ? type : storedAs);
  ASSERT_TRUE(out->open(path, layout)) << out->geterror();
  ASSERT_TRUE(out->write_image(type, samples.data())) << out->geterror();
  // Closing is checked as well, since a writer may put out its last data only at that point.
  ASSERT_TRUE(out->close());
}

// One format's expectations: keepsAlpha false leaves alpha out of the comparison, premultiplied
// skips the colour where the source alpha is 0, and why is printed when the difference exceeds
// tolerance.
struct RoundTripCase {
  const char* file;
  bool keepsAlpha;
  bool premultiplied;
  int tolerance;  // per channel, 0..255
  const char* why;
};

TEST_F(ImageIo, RoundTripsKeepPixelsAndMetadata) {
  const RoundTripCase cases[] = {
      {"a.png", true, false, 0, "lossless 8-bit"},
      {"a.tif", true, false, 0, "lossless 8-bit"},
      // Colour travels premultiplied in half floats: where alpha is small the straight colour
      // comes back one step off.
      {"a.exr", true, true, 1, "premultiplied half float"},
      // Lossy and without alpha; on these smooth ramps the default quality stays within 8.
      {"a.jpg", false, false, 8, "lossy, no alpha"},
  };
  Image source = Pattern(64, 48);
  source.SetAttribute("ImageDescription", "loupe test");
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(WriteImage(Path(c.file), source), "");
    Image back;
    ASSERT_EQ(ReadImage(Path(c.file), back), "");
    ASSERT_EQ(back.Width(), 64);
    ASSERT_EQ(back.Height(), 48);
    EXPECT_LE(MaxDifference(source, back, c.keepsAlpha, c.premultiplied), c.tolerance) << c.why;
    if (!c.keepsAlpha) {
      EXPECT_EQ(back.At(0, 47).alpha, 255);
    }
    EXPECT_EQ(back.Attribute("ImageDescription"), "loupe test");
  }
  // An exact list also catches a temporary file that a successful write leaves beside its target.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.exr", "a.jpg", "a.png", "a.tif"}));
}

TEST_F(ImageIo, OpaqueLosslessRoundTripsAreExactInEveryFormatWithAlpha) {
  Image source = Pattern(32, 32);
  // With alpha at 255 premultiplying multiplies by 1, so EXR must be exact here, where the
  // mixed-alpha test allows it one step.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) source.At(x, y).alpha = 255;
  for (const char* file : {"o.png", "o.tif", "o.exr", "o.tga"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(WriteImage(Path(file), source), "");
    Image back;
    ASSERT_EQ(ReadImage(Path(file), back), "");
    EXPECT_EQ(MaxDifference(source, back, true), 0);
  }
}

TEST_F(ImageIo, StraightColourUnderLowAlphaSurvivesPng) {
  // OpenImageIO premultiplies PNG on read unless told otherwise; that would crush this colour.
  Image source(2, 1);
  // Premultiplied in bytes, red 200 under alpha 3 becomes 200 * 3 / 255 = 2 and comes back as 2 *
  // 255 / 3 = 170; under alpha 0 the colour would be gone altogether.
  source.At(0, 0) = {3, 200, 100, 50};
  source.At(1, 0) = {0, 10, 20, 30};
  ASSERT_EQ(WriteImage(Path("low.png"), source), "");
  Image back;
  ASSERT_EQ(ReadImage(Path("low.png"), back), "");
  // premultiplied stays false, so the colour of the pixel with alpha 0 is compared too.
  EXPECT_EQ(MaxDifference(source, back, true), 0);
}

TEST_F(ImageIo, InputsWithoutAlphaAreOpaqueAndDeepSamplesRound) {
  // RGB 8-bit, grey 16-bit, RGB float, and premultiplied RGBA float.
  WriteRaw<uint8_t>(Path("rgb.png"), 1, 1, 3, OIIO::TypeDesc::UINT8, {10, 20, 30});
  // 257 * 128 + 128 lies just above the midpoint between bytes 128 and 129 in 16 bits.
  WriteRaw<uint16_t>(Path("grey.tif"), 2, 1, 1, OIIO::TypeDesc::UINT16, {32896, 65535});
  // 0.5 * 255 = 127.5 rounds up to 128, 2.0 is cut to 255 and -1.0 to 0.
  WriteRaw<float>(Path("rgb.exr"), 1, 1, 3, OIIO::TypeDesc::FLOAT, {0.5f, 2.0f, -1.0f});
  // Dividing by the alpha of 0.5 turns red 0.25 into 0.5, byte 128, and green 0.5 into 1.0, byte
  // 255.
  WriteRaw<float>(Path("premul.exr"), 1, 1, 4, OIIO::TypeDesc::FLOAT, {0.25f, 0.5f, 0.0f, 0.5f});
  struct Case {
    const char* file;
    int x;
    kv::Pixel8 want;
  } cases[] = {
      {"rgb.png", 0, {255, 10, 20, 30}},
      {"grey.tif", 0, {255, 128, 128, 128}},
      {"grey.tif", 1, {255, 255, 255, 255}},
      {"rgb.exr", 0, {255, 128, 255, 0}},     // clamped to the byte range
      {"premul.exr", 0, {128, 128, 255, 0}},  // made straight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Image img;
    ASSERT_EQ(ReadImage(Path(c.file), img), "");
    const kv::Pixel8 p = img.At(c.x, 0);
    // Widening to int makes a failure print the channels as numbers, and one comparison covers the
    // four of them.
    EXPECT_EQ((std::vector<int>{p.alpha, p.red, p.green, p.blue}),
              (std::vector<int>{c.want.alpha, c.want.red, c.want.green, c.want.blue}));
  }
}

TEST_F(ImageIo, HostileFilesGiveOneLineErrors) {
  Image good = Pattern(40, 30);
  ASSERT_EQ(WriteImage(Path("good.png"), good), "");
  ASSERT_EQ(WriteImage(Path("good.tif"), good), "");
  ASSERT_EQ(WriteImage(Path("good.jpg"), good), "");
  const std::string jpg = ReadBytes("good.jpg");
  WriteBytes("truncated.jpg", jpg.substr(0, jpg.size() * 2 / 3));
  // Data after the end marker (as phones append) does not make a JPEG corrupt.
  WriteBytes("trailer.jpg", jpg + std::string(100, '\xff'));
  const std::string png = ReadBytes("good.png");
  const std::string tif = ReadBytes("good.tif");
  WriteBytes("truncated.png", png.substr(0, png.size() / 2));
  WriteBytes("truncated.tif", tif.substr(0, tif.size() / 3));
  WriteBytes("garbage.png", std::string(300, '\x5a'));
  WriteBytes("empty.png", "");
  // The header announces 400 million pixels over 64 bytes of data, so the refusal has to come from
  // the declared size.
  WriteBytes("huge.ppm", "P6\n20000 20000\n255\n" + std::string(64, '\0'));
  // 30000 pixels in total is little, so this file is refused for the length of a side, not for its
  // area.
  WriteBytes("wide.ppm", "P6\n30000 1\n255\n" + std::string(64, '\0'));
  WriteBytes("zero.ppm", "P6\n0 10\n255\n");
  WriteRaw<uint8_t>(Path("many.tif"), 1, 1, 20, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(20, 1));

  struct Case {
    const char* file;
    const char* mentions;
  } cases[] = {
      {"missing.png", "no such file"},
      {"truncated.png", ""},
      {"truncated.tif", ""},
      {"garbage.png", ""},
      {"empty.png", ""},
      {"huge.ppm", "too large"},
      {"wide.ppm", "too large"},
      {"zero.ppm", ""},
      {"many.tif", "channel count"},
      {"truncated.jpg", "truncated"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A new image per case, so that Empty() below speaks of this read and not of an earlier one.
    Image img;
    // /dev/zero has no end, so the reader must turn it down before trying to read it whole; it is
    // passed as it stands, while the plain names lie in the scratch folder.
    const std::string path = c.file[0] == '/' ? c.file : Path(c.file);
    const std::string error = ReadImage(path, img);
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(img.Empty());
  }
  // The counterpart of truncated.jpg: 100 bytes follow the end marker, so a check that looked for
  // the marker just in the last two bytes would refuse this file.
  Image trailer;
  EXPECT_EQ(ReadImage(Path("trailer.jpg"), trailer), "");
}

TEST_F(ImageIo, FailedWritesLeaveNoFileBehind) {
  Image img = Pattern(8, 8);
  // The final name is taken by a folder: the temporary file is written, the rename fails.
  std::filesystem::create_directory(Path("taken.png"));
  struct Case {
    // Owns its text, because Path() returns a temporary string that a const char* would outlive.
    std::string path;
    const char* mentions;
  } cases[] = {
      {Path("nofolder/a.png"), "does not exist"},
      {Path("a.unknownext"), "no image format"},
      {Path("taken.png"), "cannot move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string error = WriteImage(c.path, img);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  // Just the folder made above remains: neither a target nor a temporary file of the failed
  // writes.
  EXPECT_EQ(Listing(), std::vector<std::string>{"taken.png"});
  // Nor was the temporary file moved into the folder that holds the name.
  EXPECT_TRUE(std::filesystem::is_empty(Path("taken.png")));
}

TEST_F(ImageIo, ViewAddressesThePixels) {
  Image img(3, 2);
  img.At(2, 1) = {1, 2, 3, 4};
  kv::ImageBuffer view = img.View();
  EXPECT_EQ(view.width, 3);
  EXPECT_EQ(view.height, 2);
  EXPECT_EQ(view.rowBytes, 12);
  // Row 1 starts at byte 12 and column 2 lies 8 bytes further, so the last of the six pixels is at
  // byte 20; reading it through the raw address checks the view's pointer and stride together.
  const auto* p = reinterpret_cast<const kv::Pixel8*>(view.data + 1 * view.rowBytes + 4 * 2);
  EXPECT_EQ(p->blue, 4);
}

}  // namespace
}  // namespace kvhost::tool

namespace kvhost::tool {
namespace {

TEST(DemoPicture, ShipsWithASoftTransparentEdge) {
  Image demo;
  ASSERT_EQ(ReadImage(VIZOREL_SOURCE_DIR "/kvhost/assets/demo.png", demo), "");
  EXPECT_EQ(demo.Width(), 960);
  EXPECT_EQ(demo.Height(), 540);
  // The samples on the middle row go inwards from the left edge: transparent at x = 0, partly
  // transparent at 100 and opaque at the centre, 480.
  EXPECT_EQ(demo.At(0, 270).alpha, 0);
  EXPECT_GT(demo.At(100, 270).alpha, 0);
  EXPECT_LT(demo.At(100, 270).alpha, 255);
  EXPECT_EQ(demo.At(480, 270).alpha, 255);
  EXPECT_EQ(demo.ColorSpace(), "sRGB");
}

}  // namespace
}  // namespace kvhost::tool
