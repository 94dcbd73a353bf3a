// Buffers whose rows run upward in memory (negative rowBytes) through the host's service table
// and through a whole frame of the real plug-in: every service, and the frame, must give the
// same pixels as for the same image stored top-down.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvhost/core/host.h"
#include "tests/support/plugin_fixture.h"
#include "tests/support/test_images.h"

namespace {

// An image stored either way round: top-down, or bottom-up with the top row last in memory and
// a negative rowBytes. `data` is the top row's first byte in both.
struct Rows {
  // The constructor points `buffer.data` into this vector, so a copied Rows would still address
  // the original's pixels; pass it by reference.
  std::vector<kv::Pixel8> memory;
  kv::ImageBuffer buffer{};

  // Fills the image through At in picture order, top row first, so one seed gives the same picture
  // in both storage directions and only the memory layout differs.
  Rows(int32_t width, int32_t height, bool bottomUp, uint32_t seed)
      : memory(static_cast<size_t>(width) * height) {
    const int32_t stride = 4 * width;
    auto* base = reinterpret_cast<uint8_t*>(memory.data());
    // Bottom-up, the top row sits in the last stride of the memory. For 9 x 7 pixels the stride is
    // 36, so `data` is base + 216, and row 6 ends up back at base + 216 - 6 * 36 = base.
    buffer.data = bottomUp ? base + static_cast<int64_t>(height - 1) * stride : base;
    buffer.rowBytes = bottomUp ? -stride : stride;
    buffer.width = width;
    buffer.height = height;
    uint32_t s = seed;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        s = s * 1664525u + 1013904223u;
        // Top bytes below 64 become 255, so about a quarter of the pixels are opaque and the rest
        // have alphas from 64 to 254, or 255 by chance: 48 gives 255, 128 stays 128.
        const auto alpha = static_cast<uint8_t>((s >> 24) < 64 ? 255 : s >> 24);
        At(x, y) = kv::Pixel8{alpha, static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                              static_cast<uint8_t>(x + y)};
      }
    }
  }
  // Works for both directions because rowBytes carries the sign: in a bottom-up 9 x 7 image, row 2
  // starts at 216 - 72 = 144 bytes into the memory. There is no bounds check, so x and y must lie
  // inside the image.
  kv::Pixel8& At(int32_t x, int32_t y) {
    return *reinterpret_cast<kv::Pixel8*>(buffer.data + static_cast<int64_t>(y) * buffer.rowBytes +
                                          4 * static_cast<int64_t>(x));
  }
  // The pixels top row first, however they are stored.
  std::vector<kv::Pixel8> TopDown() {
    std::vector<kv::Pixel8> out;
    for (int32_t y = 0; y < buffer.height; ++y)
      for (int32_t x = 0; x < buffer.width; ++x) out.push_back(At(x, y));
    return out;
  }
};

// Writes a function of the position and of the source pixel, so a row read or written in the
// wrong place shows.
int32_t MarkPixel(void*, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) noexcept {
  *out =
      kv::Pixel8{in->alpha, static_cast<uint8_t>(in->red ^ x), static_cast<uint8_t>(y), in->blue};
  return 0;
}

using ServiceCall = std::function<int32_t(kv::HostInput& in, Rows& src, Rows& dst)>;

struct ServiceCase {
  const char* name;
  int32_t width, height;  // large ones take the pool's parallel paths
  ServiceCall call;
};

const ServiceCase ServiceCases[] = {
    {"CopyBuffer, whole", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       return in.utilities->copyBuffer(in.effectRef, &src.buffer, &dst.buffer, nullptr, nullptr);
     }},
    {"CopyBuffer, whole and large", 400, 400,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       return in.utilities->copyBuffer(in.effectRef, &src.buffer, &dst.buffer, nullptr, nullptr);
     }},
    {"CopyBuffer, rectangles", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       // Both rectangles are 5 x 5, given as left, top, right, bottom. The destination starts at
       // row -1, so source row 2 falls outside and source row 3 lands on row 0.
       const kv::IntRect from{1, 2, 6, 7}, to{3, -1, 8, 4};
       return in.utilities->copyBuffer(in.effectRef, &src.buffer, &dst.buffer, &from, &to);
     }},
    {"CopyBuffer, within one buffer", 9, 7,
     [](kv::HostInput& in, Rows&, Rows& dst) {
       // Rows 0 to 4 move down to rows 2 to 6, so rows 2 to 4 are both read and written. Copied
       // from the top down, row 2 would be overwritten before it is read, and a negative rowBytes
       // reverses which end is lower in memory.
       const kv::IntRect from{0, 0, 9, 5}, to{0, 2, 9, 7};
       return in.utilities->copyBuffer(in.effectRef, &dst.buffer, &dst.buffer, &from, &to);
     }},
    {"ClearBuffer, a rectangle in a colour", 9, 7,
     [](kv::HostInput& in, Rows&, Rows& dst) {
       const kv::Pixel8 colour{200, 1, 2, 3};
       const kv::IntRect rect{2, 1, 7, 5};
       return in.utilities->clearBuffer(in.effectRef, &colour, &rect, &dst.buffer);
     }},
    {"ClearBuffer, whole and large", 400, 400,
     [](kv::HostInput& in, Rows&, Rows& dst) {
       return in.utilities->clearBuffer(in.effectRef, nullptr, nullptr, &dst.buffer);
     }},
    {"CompositeRect, Multiply placed off the corner", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       kv::CompositeMode mode{};
       mode.mode = kv::TransferMultiply;
       mode.opacity = 255;
       // Placed at (2, -1), this 8 x 6 rectangle loses its first row above the destination and its
       // last column, which would land on column 9 of a 9-pixel row.
       const kv::IntRect rect{0, 1, 8, 7};
       return in.utilities->compositeRect(in.effectRef, 0, 1, 0, &rect, &src.buffer, &mode, nullptr,
                                          2, -1, &dst.buffer);
     }},
    {"CompositeRect, Hue at half opacity", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       kv::CompositeMode mode{};
       mode.mode = kv::TransferHue;
       mode.opacity = 128;
       return in.utilities->compositeRect(in.effectRef, 0, 1, 0, nullptr, &src.buffer, &mode,
                                          nullptr, 0, 0, &dst.buffer);
     }},
    {"ForEachPixel with a source", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       return in.utilities->forEachPixel(&in, 0, dst.buffer.height, &src.buffer, nullptr, nullptr,
                                         MarkPixel, &dst.buffer);
     }},
    {"ForEachPixel, large, on an area", 400, 400,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       const kv::IntRect area{5, 3, 390, 397};
       return in.utilities->forEachPixel(&in, 0, dst.buffer.height, &src.buffer, &area, nullptr,
                                         MarkPixel, &dst.buffer);
     }},
    {"SampleAt between pixels and at the edges", 9, 7,
     [](kv::HostInput& in, Rows& src, Rows& dst) {
       kv::SamplingBlock block{};
       block.source = &src.buffer;
       for (int32_t y = 0; y < dst.buffer.height; ++y) {
         for (int32_t x = 0; x < dst.buffer.width; ++x) {
           // Positions have 16 fractional bits. At x = 0, sx is about -0.31, left of the first
           // column; at y = 6, sy is about 6.61, past the last row; the others fall between
           // pixels.
           const kv::Fixed16 sx = x * 65536 - 20000, sy = y * 65536 + 40000;
           if (int32_t r = in.utilities->sampleAt(in.effectRef, sx, sy, &block, &dst.At(x, y)))
             return r;
         }
       }
       return 0;
     }},
};

TEST(BottomUpRows, EveryServiceGivesTheSamePixelsEitherWayRound) {
  for (const ServiceCase& c : ServiceCases) {
    // Filled by the first of the four combinations, since both loops start with false; in another
    // order the comparisons would run against an empty vector.
    std::vector<kv::Pixel8> topDown;
    for (const bool srcUp : {false, true}) {
      for (const bool dstUp : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (srcUp ? ", source bottom-up" : "") +
                     (dstUp ? ", destination bottom-up" : ""));
        // A new host for each combination keeps faults reported by one from showing up under
        // another.
        kvhost::Host host(4);
        kvhost::CurrentHostScope scope(&host);
        Rows src(c.width, c.height, srcUp, 7);
        Rows dst(c.width, c.height, dstUp, 11);
        // A failure here ends the whole test, so later cases do not run; the faults below are
        // non-fatal and are all listed.
        ASSERT_EQ(c.call(host.Input(), src, dst), kv::ErrNone);
        for (const std::string& f : host.Faults()) ADD_FAILURE() << "host fault: " << f;
        const std::vector<kv::Pixel8> result = dst.TopDown();
        if (!srcUp && !dstUp) {
          topDown = result;
        } else {
          EXPECT_EQ(result, topDown);
        }
      }
    }
  }
}

// One frame of the real plug-in on each path that moves rows: the layer grown around the lens,
// a host transfer mode with its temporary buffer, and the soft sampler reading the layer itself.
TEST_F(PluginTest, BottomUpLayersRenderTheSameFrameAsTopDownOnes) {
  ASSERT_EQ(host.Startup(), kv::ErrNone);
  ASSERT_EQ(host.DefineParams(), kv::ErrNone);
  for (const char* blending : {"Normal", "Multiply", "None"}) {
    SCOPED_TRACE(blending);
    // The first element names std::pair so that the list's element type can be deduced; the plain
    // braces after it convert to that type.
    for (const auto& [name, value] : {std::pair{"Resize Layer", "on"},
                                      {"Center", "6,30"},
                                      {"Magnification", "125"},
                                      {"Size", "14"},
                                      {"Feather", "3"},
                                      {"Scaling", "Soft"},
                                      {"Blending Mode", blending}}) {
      ASSERT_EQ(host.SetControl(name, value), "") << name;
    }
    std::vector<kv::Pixel8> topDown;
    for (const bool bottomUp : {false, true}) {
      Rows input(48, 40, bottomUp, 3);
      kvhost::FrameLayout layout;
      // Has to come before the output is made, because the layout it fills in gives the output's
      // size.
      ASSERT_EQ(host.PrepareFrame(input.buffer, &layout), kv::ErrNone);
      ASSERT_GT(layout.originX, 0) << "the lens reaches past the layer, so the output grows";
      // Both directions start from the same seeded pixels, so a pixel that neither render writes
      // compares equal. Input and output share one direction here; the mixed pairs are covered by
      // the service test.
      Rows output(layout.width, layout.height, bottomUp, 5);
      ASSERT_EQ(host.Render(input.buffer, output.buffer), kv::ErrNone);
      if (bottomUp) {
        EXPECT_EQ(output.TopDown(), topDown);
      } else {
        topDown = output.TopDown();
      }
    }
  }
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

}  // namespace
