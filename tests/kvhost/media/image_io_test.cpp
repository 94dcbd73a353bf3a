// Image files in and out: round trips per format, alpha handling, sample conversion, hostile
// files and the no-partial-file write.
#include "kvhost/media/image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>

#include "kvhost/core/whole_file.h"
#include "tests/support/scratch_dir.h"

namespace kvhost::media {
namespace {

using ImageIo = testing::ScratchDir;

// Smooth ramps (so JPEG's error stays small) and alpha steps including 0 and 255.
Image Pattern(int w, int h) {
  // Pixel8 is filled in the order alpha, red, green, blue. The left half is opaque; in the right
  // half alpha rises with y from 0 in the first row to 255 in the last. At 64x48, pixel (40, 0)
  // has alpha 0 and pixel (40, 47) has 255. Both sides must be at least 2, as the ramps divide by
  // w - 1 and h - 1.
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
  // `a` is the reference: its size sets the loop and its alpha decides which pixels are skipped,
  // so `b` must be at least as large. The callers that read a file back pass the source first.
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const kv::Pixel8 p = a.At(x, y), q = b.At(x, y);
      if (premultiplied && p.alpha == 0) {
        // The colour here is lost by design, but alpha must still come back as 0, so whatever
        // alpha `b` has counts as the error, even without `withAlpha`.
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
  // The ASSERT macros return from this helper only, so after a failed write the calling test goes
  // on, already marked as failed. `samples` must hold w * h * nch values.
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  // The layout's type is the one stored in the file, while the type given to write_image below
  // describes `samples` in memory; the library converts where they differ.
  OIIO::ImageSpec layout(w, h, nch, storedAs == OIIO::TypeDesc::UNKNOWN ? type : storedAs);
  ASSERT_TRUE(out->open(path, layout)) << out->geterror();
  ASSERT_TRUE(out->write_image(type, samples.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// What a format may lose. `tolerance` bounds the worst channel error found by MaxDifference, and
// the two flags are handed to it unchanged.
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
    // WriteImage and ReadImage return an empty string on success and the error line otherwise, so
    // comparing with "" also prints the reason when a test fails.
    ASSERT_EQ(WriteImage(Path(c.file), source), "");
    Image back;
    ASSERT_EQ(ReadImage(Path(c.file), back), "");
    ASSERT_EQ(back.Width(), 64);
    ASSERT_EQ(back.Height(), 48);
    // For the JPEG the straight colour is compared even where the source is transparent. Blending
    // or multiplying by alpha on write would turn the red of 255 in the top right corner, where
    // alpha is 0, into something far beyond the tolerance of 8.
    EXPECT_LE(MaxDifference(source, back, c.keepsAlpha, c.premultiplied), c.tolerance) << c.why;
    if (!c.keepsAlpha) {
      EXPECT_EQ(back.At(0, 47).alpha, 255);
    }
    EXPECT_EQ(back.Attribute("ImageDescription"), "loupe test");
  }
  // An exact listing also proves that no temporary file outlives a successful write.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.exr", "a.jpg", "a.png", "a.tif"}));
}

TEST_F(ImageIo, OpaqueLosslessRoundTripsAreExactInEveryFormatWithAlpha) {
  Image source = Pattern(32, 32);
  // With alpha at 255 premultiplied and straight colour are equal, and a half float is fine enough
  // to tell all 256 byte values apart, so even the EXR must come back with no error.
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
  // Premultiplied in bytes, red 200 under alpha 3 becomes 200 * 3 / 255, about 2, and dividing
  // back gives 170. Under alpha 0, as in the next pixel, the colour would be gone altogether.
  source.At(0, 0) = {3, 200, 100, 50};
  source.At(1, 0) = {0, 10, 20, 30};
  ASSERT_EQ(WriteImage(Path("low.png"), source), "");
  Image back;
  ASSERT_EQ(ReadImage(Path("low.png"), back), "");
  // The premultiplied flag stays off, so the colour under alpha 0 is compared too.
  EXPECT_EQ(MaxDifference(source, back, true), 0);
}

TEST_F(ImageIo, InputsWithoutAlphaAreOpaqueAndDeepSamplesRound) {
  // RGB 8-bit, grey 16-bit, RGB float, and premultiplied RGBA float.
  WriteRaw<uint8_t>(Path("rgb.png"), 1, 1, 3, OIIO::TypeDesc::UINT8, {10, 20, 30});
  // 257 * 128 + 128 lies just above the midpoint between bytes 128 and 129 in 16 bits.
  WriteRaw<uint16_t>(Path("grey.tif"), 2, 1, 1, OIIO::TypeDesc::UINT16, {32896, 65535});
  WriteRaw<float>(Path("rgb.exr"), 1, 1, 3, OIIO::TypeDesc::FLOAT, {0.5f, 2.0f, -1.0f});
  WriteRaw<float>(Path("premul.exr"), 1, 1, 4, OIIO::TypeDesc::FLOAT, {0.25f, 0.5f, 0.0f, 0.5f});
  // `x` picks a column of row 0, so one file can be checked at several pixels. `want` is in the
  // order alpha, red, green, blue, unlike the RGB(A) samples written above. In premul.exr red is
  // 0.25 / 0.5 = 0.5, which gives 127.5 and rounds to 128; green is 0.5 / 0.5 = 1, which gives
  // 255.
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
  // The cut falls in the picture data, with the header intact. libjpeg fills missing data with
  // grey and merely warns, so the reader has to notice the loss itself for the error expected
  // below.
  WriteBytes("truncated.jpg", jpg.substr(0, jpg.size() * 2 / 3));
  // Data after the end marker (as phones append) does not make a JPEG corrupt.
  WriteBytes("trailer.jpg", jpg + std::string(100, '\xff'));
  const std::string png = ReadBytes("good.png");
  const std::string tif = ReadBytes("good.tif");
  WriteBytes("truncated.png", png.substr(0, png.size() / 2));
  WriteBytes("truncated.tif", tif.substr(0, tif.size() / 3));
  WriteBytes("garbage.png", std::string(300, '\x5a'));
  WriteBytes("empty.png", "");
  // Each side is within the limit of 29999, but 400000000 pixels exceed the 67108864 allowed. The
  // next file is the opposite case: few pixels, one side too long by one.
  WriteBytes("huge.ppm", "P6\n20000 20000\n255\n" + std::string(64, '\0'));
  WriteBytes("wide.ppm", "P6\n30000 1\n255\n" + std::string(64, '\0'));
  WriteBytes("zero.ppm", "P6\n0 10\n255\n");
  // Twenty channels in a well-formed file: it is refused for its channel count, above the limit of
  // 16, and not for damage.
  WriteRaw<uint8_t>(Path("many.tif"), 1, 1, 20, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(20, 1));

  // An empty `mentions` is found in any string, so for those rows the wording is left open, as it
  // may come from the decoding library. The other checks in the loop still apply to them.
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
    Image img;
    // Names starting with a slash are used as they stand; the others lie in the scratch folder.
    // Reading /dev/zero would never reach an end, so it has to be refused by its kind.
    const std::string path = c.file[0] == '/' ? c.file : Path(c.file);
    const std::string error = ReadImage(path, img);
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A failed read must not hand the caller a partly decoded picture.
    EXPECT_TRUE(img.Empty());
  }
  Image trailer;
  EXPECT_EQ(ReadImage(Path("trailer.jpg"), trailer), "");
}

TEST_F(ImageIo, FailedWritesLeaveNoFileBehind) {
  Image img = Pattern(8, 8);
  // The final name is taken by a folder: refused before anything is written.
  std::filesystem::create_directory(Path("taken.png"));
  // Three different obstacles: a missing parent folder, an extension no writer handles, and a
  // target that is a folder.
  struct Case {
    std::string path;
    const char* mentions;
  } cases[] = {
      {Path("nofolder/a.png"), "does not exist"},
      {Path("a.unknownext"), "no image format"},
      {Path("taken.png"), "is a folder; only a regular file is replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string error = WriteImage(c.path, img);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  // Only the folder made above may remain: a leftover temporary file would show up here, and one
  // placed inside the folder would fail the next check.
  EXPECT_EQ(Listing(), std::vector<std::string>{"taken.png"});
  EXPECT_TRUE(std::filesystem::is_empty(Path("taken.png")));
}

// EXR samples are the halves of the premultiplied single-precision colour, for every colour
// and alpha byte: the file as OpenImageIO writes it from that float frame is the oracle.
TEST_F(ImageIo, ExrHalvesAreThoseOfTheFloatFrame) {
  // Column is the colour byte, row the alpha. Green as 255 - c and blue as c ^ a also run through
  // all 256 values in each row, so every channel meets every pair of colour and alpha; at a = 3, c
  // = 5 the pixel has red 5, green 250 and blue 6.
  Image image(256, 256);
  std::vector<float> floats;
  for (int32_t a = 0; a < 256; ++a)
    for (int32_t c = 0; c < 256; ++c) {
      const kv::Pixel8 p{static_cast<uint8_t>(a), static_cast<uint8_t>(c),
                         static_cast<uint8_t>(255 - c), static_cast<uint8_t>(c ^ a)};
      image.At(c, a) = p;
      // The halves are compared exactly, so the order of operations matters: dividing by 255 first
      // and then multiplying by alpha can round differently from another order. `floats` grows row
      // by row in RGBA order, as write_image expects.
      const float alpha = p.alpha / 255.0f;
      floats.insert(floats.end(), {p.red / 255.0f * alpha, p.green / 255.0f * alpha,
                                   p.blue / 255.0f * alpha, alpha});
    }
  ASSERT_EQ(WriteImage(Path("table.exr"), image), "");
  {
    auto oracle = OIIO::ImageOutput::create("exr");
    OIIO::ImageSpec header(256, 256, 4, OIIO::TypeDesc::HALF);
    header.alpha_channel = 3;
    ASSERT_TRUE(oracle->open(Path("oracle.exr"), header));
    ASSERT_TRUE(oracle->write_image(OIIO::TypeDesc::FLOAT, floats.data()));
    ASSERT_TRUE(oracle->close());
  }
  // Reading as HALF into 16-bit integers keeps the stored bits, with no conversion that could hide
  // a difference. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  auto halves = [](const std::string& path) {
    std::vector<uint16_t> h(256 * 256 * 4);
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in && in->read_image(0, 0, 0, 4, OIIO::TypeDesc::HALF, h.data())) << path;
    return h;
  };
  EXPECT_TRUE(halves(Path("table.exr")) == halves(Path("oracle.exr")));
}

TEST_F(ImageIo, ATemporaryNameAlreadyTakenIsPassedOver) {
  // The name the next write would use, left by an earlier process of the same number.
  const std::string taken = TemporaryNameBeside(Path("a.png"));
  // The name ends in a dash, a number and ".png". The last dash is searched for because the
  // folder's path may hold others, and stoi stops at the dot: "-7.png" gives 7, so the name built
  // ends in "-8.png". Asking for `taken` used up its own number, so no other temporary name may be
  // requested before the write below.
  const std::string next = taken.substr(0, taken.rfind('-') + 1) +
                           std::to_string(std::stoi(taken.substr(taken.rfind('-') + 1)) + 1) +
                           ".png";
  WriteBytes(std::filesystem::path(next).filename().string(), "someone else's");
  ASSERT_EQ(WriteImage(Path("a.png"), Pattern(4, 4)), "");
  EXPECT_EQ(ReadBytes(std::filesystem::path(next).filename().string()), "someone else's");
  // The other file and a.png, with no temporary file of this write left over.
  EXPECT_EQ(Listing().size(), 2u);
}

TEST_F(ImageIo, ViewAddressesThePixels) {
  Image img(3, 2);
  img.At(2, 1) = {1, 2, 3, 4};
  kv::ImageBuffer view = img.View();
  EXPECT_EQ(view.width, 3);
  EXPECT_EQ(view.height, 2);
  EXPECT_EQ(view.rowBytes, 12);
  // Pixel (2, 1) of a 3-wide image starts at byte 1 * 12 + 4 * 2 = 20. Blue is the last of the
  // four values set through At, so finding 4 there shows that the view points at the image's own
  // pixels.
  const auto* p = reinterpret_cast<const kv::Pixel8*>(view.data + 1 * view.rowBytes + 4 * 2);
  EXPECT_EQ(p->blue, 4);
}

}  // namespace
}  // namespace kvhost::media

namespace kvhost::media {
namespace {

// The columns checked along the middle row belong to this very picture: transparent at the left
// border, partly transparent at 100, opaque in the centre. A replacement picture has to keep its
// size and edge, or these numbers change with it.
TEST(DemoPicture, ShipsWithASoftTransparentEdge) {
  Image demo;
  ASSERT_EQ(ReadImage(VIZOREL_SOURCE_DIR "/kvhost/assets/demo.png", demo), "");
  EXPECT_EQ(demo.Width(), 960);
  EXPECT_EQ(demo.Height(), 540);
  EXPECT_EQ(demo.At(0, 270).alpha, 0);
  EXPECT_GT(demo.At(100, 270).alpha, 0);
  EXPECT_LT(demo.At(100, 270).alpha, 255);
  EXPECT_EQ(demo.At(480, 270).alpha, 255);
  EXPECT_EQ(demo.ColorSpace(), "sRGB");
}

}  // namespace
}  // namespace kvhost::media

namespace kvhost::media {
namespace {

using FormatVariants = testing::ScratchDir;

// Our own header readers see every file before a decoder does, so each layout a writer may
// choose must pass them with the size the library finds.
TEST_F(FormatVariants, EveryLayoutPassesTheHeaderChecks) {
  // `tile` is the side of square tiles, 0 for a file stored in rows. Attributes are passed to the
  // writer as text, numbers included.
  struct Case {
    const char* file;
    int channels;
    OIIO::TypeDesc type;
    std::vector<std::pair<const char*, std::string>> attributes;
    int tile = 0;
  } cases[] = {
      {"grey.png", 1, OIIO::TypeDesc::UINT8, {}},
      {"grey_alpha16.png", 2, OIIO::TypeDesc::UINT16, {}},
      {"rgba16.png", 4, OIIO::TypeDesc::UINT16, {}},
      {"baseline.jpg", 3, OIIO::TypeDesc::UINT8, {}},
      {"progressive.jpg", 3, OIIO::TypeDesc::UINT8, {{"jpeg:progressive", "1"}}},
      {"grey.jpg", 1, OIIO::TypeDesc::UINT8, {}},
      {"plain.tif", 4, OIIO::TypeDesc::UINT8, {{"compression", "none"}}},
      {"planes.tif",
       3,
       OIIO::TypeDesc::UINT16,
       {{"compression", "none"}, {"planarconfig", "separate"}}},
      {"tiles.tif", 4, OIIO::TypeDesc::FLOAT, {{"compression", "zip"}}, 16},
      {"big.tif", 3, OIIO::TypeDesc::UINT8, {{"tiff:bigtiff", "1"}, {"compression", "none"}}},
      {"zip.exr", 4, OIIO::TypeDesc::HALF, {{"compression", "zip"}}},
      {"dwab.exr", 3, OIIO::TypeDesc::FLOAT, {{"compression", "dwab"}}},
      {"tiles.exr", 4, OIIO::TypeDesc::HALF, {}, 32},
      {"rgb.bmp", 3, OIIO::TypeDesc::UINT8, {}},
      {"rgba.bmp", 4, OIIO::TypeDesc::UINT8, {}},
      {"rgba.gif", 4, OIIO::TypeDesc::UINT8, {}},
      {"plain.tga", 4, OIIO::TypeDesc::UINT8, {}},
      {"rle.tga", 3, OIIO::TypeDesc::UINT8, {{"compression", "rle"}}},
      {"grey16.pgm", 1, OIIO::TypeDesc::UINT16, {}},
      {"rgb.ppm", 3, OIIO::TypeDesc::UINT8, {}},
      {"text.ppm", 3, OIIO::TypeDesc::UINT8, {{"pnm:binary", "0"}}},
  };
  // With 16-pixel tiles, 67x45 needs 5x3 of them, the last column 3 pixels wide and the last row
  // 13 high. An RGB row of 201 bytes is padded to 204 in a BMP.
  const int w = 67, h = 45;  // odd sizes: partial tiles, padded rows, bytes not filled by bits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto out = OIIO::ImageOutput::create(Path(c.file));
    ASSERT_TRUE(out);
    OIIO::ImageSpec layout(w, h, c.channels, c.type);
    if (c.tile) layout.tile_width = layout.tile_height = c.tile;
    for (const auto& [name, value] : c.attributes) layout.attribute(name, value);
    std::vector<float> samples(static_cast<size_t>(w) * h * c.channels);
    // The values repeat from 0 to 1 over 97 samples and are not compared afterwards; the test is
    // about being accepted with the right size.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 96.0f;
    ASSERT_TRUE(out->open(Path(c.file), layout)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, samples.data())) << out->geterror();
    ASSERT_TRUE(out->close());
    Image img;
    ASSERT_EQ(ReadImage(Path(c.file), img), "");
    EXPECT_EQ(img.Width(), w);
    EXPECT_EQ(img.Height(), h);
  }
  // Layouts the writer never makes: a bitmap of padded rows, grey floats after a comment.
  WriteBytes("bits.pbm", "P4\n67 45\n" + std::string(9 * 45, '\x55'));
  WriteBytes("grey.pfm", "Pf\n# made by hand\n67 45\n-1.0\n" + std::string(67 * 45 * 4, '\0'));
  for (const char* file : {"bits.pbm", "grey.pfm"}) {
    Image img;
    EXPECT_EQ(ReadImage(Path(file), img), "") << file;
    EXPECT_EQ(img.Width(), w) << file;
  }
}

// A file's second part, its window off the origin: the reader takes the first part.
TEST_F(FormatVariants, MultiPartOpenExrReadsItsFirstPart) {
  OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(20, 10, 4, OIIO::TypeDesc::HALF),
                              OIIO::ImageSpec(30, 40, 3, OIIO::TypeDesc::FLOAT)};
  // The first part covers columns -5 to 14 and rows 7 to 16, partly outside the 30x40 display
  // window. The parts of an OpenEXR file share one display window, so both specs get the same. The
  // result must be 20x10, the first part's own size, and neither the display window's nor the
  // second part's.
  specs[0].x = -5, specs[0].y = 7;
  for (OIIO::ImageSpec& s : specs)
    s.full_x = 0, s.full_y = 0, s.full_width = 30, s.full_height = 40;
  auto out = OIIO::ImageOutput::create(Path("parts.exr"));
  ASSERT_TRUE(out && out->supports("multiimage"));
  // All parts are declared at the first open, as the headers come before any pixels in the file.
  // The first part is then ready to be written, and the loop opens only the second, by appending.
  ASSERT_TRUE(out->open(Path("parts.exr"), 2, specs)) << out->geterror();
  for (int part = 0; part < 2; ++part) {
    if (part) {
      ASSERT_TRUE(out->open(Path("parts.exr"), specs[1], OIIO::ImageOutput::AppendSubimage));
    }
    std::vector<float> samples(specs[part].image_pixels() * specs[part].nchannels, 0.5f);
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, samples.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
  Image img;
  ASSERT_EQ(ReadImage(Path("parts.exr"), img), "");
  EXPECT_EQ(img.Width(), 20);
  EXPECT_EQ(img.Height(), 10);
  // Every stored sample is 0.5: alpha gives 127.5, rounded to 128, and red is 0.5 / 0.5 = 1, so
  // 255. The last pixel is the one checked, which an error in handling the window's offset would
  // be likely to miss or spoil.
  EXPECT_EQ(img.At(19, 9).alpha, 128);
  EXPECT_EQ(img.At(19, 9).red, 255);  // made straight
}

}  // namespace
}  // namespace kvhost::media
