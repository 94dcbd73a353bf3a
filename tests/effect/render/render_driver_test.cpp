// The render driver's conversation with the host: which services it calls, in what order, with
// which arguments, and what it does when one of them fails. A recording service table stands in
// for the host because that conversation is the thing under test.
#include "render/render_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/services.h"
#include "kernels/lens_kernels.h"
#include "schema/control_table.h"
#include "tests/effect/param_array.h"

namespace {

struct Call {
  std::string text;  // service and arguments, buffers named by role
  // A copy of the mode taken during the call, so a test can look at its bytes after the render has
  // returned. Calls other than the composite leave it zeroed.
  kv::CompositeMode mode{};
};

// Records every call; call number `failAt` (1-based) returns `FailureCode + failAt`.
struct RecordingHost {
  // The service functions are plain function pointers without a context argument, so they find
  // their recorder here. The newest recorder takes the place and the destructor of any recorder
  // clears it, so a render must finish before another recorder is built or destroyed.
  static RecordingHost* current;

  kv::HostUtilities table{};
  kv::HostInput in{};
  std::vector<Call> calls;
  const kv::ImageBuffer* input = nullptr;
  const kv::ImageBuffer* output = nullptr;
  const kv::ImageBuffer* temporary = nullptr;
  // Counts successful creations only, whereas `released` counts every attempt, failed ones
  // included.
  int created = 0;
  int released = 0;
  // Zero means that no call fails, because the count it is compared with is at least 1 by then.
  int failAt = 0;
  int32_t releaseSuccessResult = 0;
  static constexpr int32_t FailureCode = 1000;
  // `CreateBuffer` writes up to this many bytes from the start of the record, so the driver must
  // hand it storage of at least this size, not just a `kv::ImageBuffer`.
  static constexpr size_t LongHostRecord = 256;

  // `in.utilities` points into this same object, so a copied recorder would still refer to the
  // table of the first one.
  RecordingHost() {
    current = this;
    table.copyBuffer = CopyBuffer;
    table.clearBuffer = ClearBuffer;
    table.forEachPixel = ForEachPixel;
    table.createBuffer = CreateBuffer;
    table.releaseBuffer = ReleaseBuffer;
    table.compositeRect = CompositeRect;
    in.utilities = &table;
    // The value is only compared, never followed, so it need not point at anything.
    in.effectRef = reinterpret_cast<kv::EffectRef>(0x5eed);
    // Quality and field differ from each other and from 0, so swapping them or leaving one out
    // changes the composite's text.
    in.quality = 7;
    in.field = 3;
    in.downsampleXNum = in.downsampleYNum = 1;
    in.downsampleXDen = in.downsampleYDen = 1;
  }
  ~RecordingHost() { current = nullptr; }

  // Buffers are told apart by address. Null is tested first, since `temporary` is itself null
  // until a buffer is asked for. The parameter is `void` so that the clear colour can go through
  // here as well.
  std::string Name(const void* b) const {
    if (!b) return "null";
    if (b == input) return "input";
    if (b == output) return "output";
    if (b == temporary) return "temp";
    return "unknown";
  }
  static std::string Rect(const kv::IntRect* r) {
    if (!r) return "null";
    return "[" + std::to_string(r->left) + " " + std::to_string(r->top) + " " +
           std::to_string(r->right) + " " + std::to_string(r->bottom) + "]";
  }
  static std::string Kernel(kv::PixelFn fn) {
    if (fn == vizorel::LensCircleAlone) return "CircleAlone";
    if (fn == vizorel::LensSquareAlone) return "SquareAlone";
    if (fn == vizorel::LensCircleOver) return "CircleOver";
    if (fn == vizorel::LensSquareOver) return "SquareOver";
    return "unknown";
  }
  // The call is stored before the count is compared with `failAt`, so the failing call appears in
  // the list too. With `failAt` 3, the third call is recorded and returns 1003.
  int32_t Result(kv::EffectRef effect, std::string text, kv::CompositeMode mode = {}) {
    if (effect != in.effectRef) text += " wrong-effect";
    calls.push_back(Call{text, mode});
    return static_cast<int>(calls.size()) == failAt ? FailureCode + failAt : 0;
  }

  static int32_t CopyBuffer(kv::EffectRef e, const kv::ImageBuffer* src, kv::ImageBuffer* dst,
                            const kv::IntRect* sr, const kv::IntRect* dr) noexcept {
    auto& h = *current;
    return h.Result(e, "Copy " + h.Name(src) + " " + h.Name(dst) + " " + Rect(sr) + " " + Rect(dr));
  }
  static int32_t ClearBuffer(kv::EffectRef e, const kv::Pixel8* colour, const kv::IntRect* r,
                             kv::ImageBuffer* dst) noexcept {
    auto& h = *current;
    return h.Result(e, "Clear " + h.Name(colour) + " " + Rect(r) + " " + h.Name(dst));
  }
  // The kernel is identified but never run, so these tests say nothing about pixels. This service
  // gets the host input instead of an effect reference, so the address of the input is checked and
  // the recorder passes its own reference on to `Result`.
  static int32_t ForEachPixel(const kv::HostInput* in, int32_t start, int32_t end,
                              const kv::ImageBuffer* src, const kv::IntRect* area, void* user,
                              kv::PixelFn fn, kv::ImageBuffer* dst) noexcept {
    auto& h = *current;
    std::string text = "ForEach " + std::to_string(start) + " " + std::to_string(end) + " " +
                       h.Name(src) + " " + Rect(area) + " " + (user ? "lens" : "null") + " " +
                       Kernel(fn) + " " + h.Name(dst);
    if (in != &h.in) text += " wrong-input";
    return h.Result(h.in.effectRef, text);
  }
  static int32_t CreateBuffer(kv::EffectRef e, int32_t w, int32_t hgt, int32_t flags,
                              kv::ImageBuffer* out) noexcept {
    auto& h = *current;
    // Set before the outcome is known, so the buffer is already called "temp" in whatever follows.
    // A failed creation leaves the record itself untouched.
    h.temporary = out;
    const int32_t r = h.Result(
        e, "Create " + std::to_string(w) + " " + std::to_string(hgt) + " " + std::to_string(flags));
    if (r == 0) {
      // A host's buffer record may run past the 48 bytes the effect declares.
      std::memset(reinterpret_cast<uint8_t*>(out) + sizeof(kv::ImageBuffer), 0xAB,
                  LongHostRecord - sizeof(kv::ImageBuffer));
      ++h.created;
      out->width = w;
      out->height = hgt;
    }
    return r;
  }
  static int32_t ReleaseBuffer(kv::EffectRef e, kv::ImageBuffer* b) noexcept {
    auto& h = *current;
    ++h.released;
    const int32_t r = h.Result(e, "Release " + h.Name(b));
    // An injected failure wins; otherwise the release returns the chosen result, which lets a test
    // see whether the driver passes it on.
    return r ? r : h.releaseSuccessResult;
  }
  // The driver's mode is read while the call is running; both the text and the stored copy come
  // from it.
  static int32_t CompositeRect(kv::EffectRef e, int32_t quality, int32_t flags, int32_t field,
                               const kv::IntRect* sr, const kv::ImageBuffer* src,
                               const kv::CompositeMode* mode, const void* mask, int32_t dx,
                               int32_t dy, kv::ImageBuffer* dst) noexcept {
    auto& h = *current;
    return h.Result(e,
                    "Composite q" + std::to_string(quality) + " f" + std::to_string(flags) +
                        " field" + std::to_string(field) + " " + Rect(sr) + " " + h.Name(src) +
                        " mode" + std::to_string(mode->mode) + " op" +
                        std::to_string(mode->opacity) + " mask-" + (mask ? "set" : "null") +
                        " at " + std::to_string(dx) + "," + std::to_string(dy) + " " + h.Name(dst),
                    *mode);
  }
};
RecordingHost* RecordingHost::current = nullptr;

// One render of a 100 x 100 input into an output of the given size at the given origin.
struct Render {
  RecordingHost host;
  ParamArray params;
  kv::ImageBuffer output{};

  // `host.input` and `host.output` point at members of this object, so a `Render` must stay where
  // it was built and not be copied. The size and origin given here become the output buffer and
  // the host's output origin.
  Render(int32_t blending, int32_t outW = 100, int32_t outH = 100, int32_t ox = 0, int32_t oy = 0) {
    params.LayerSize(100, 100);
    params.Center(50, 50);
    params.Popup(vizorel::ParamBlendingMode, blending);
    output.width = outW;
    output.height = outH;
    host.in.outputOriginX = ox;
    host.in.outputOriginY = oy;
    host.input = &params.Input();
    host.output = &output;
  }
  int32_t Run() {
    kv::HostOutput out{};
    return vizorel::RenderLens(&host.in, &out, params.Array(), &output);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const Call& c : host.calls) t.push_back(c.text);
    return t;
  }
};

using Calls = std::vector<std::string>;

// With equal sizes the copy covers the whole output, so no clear is needed first and both
// rectangles stay null.
TEST(RenderDriver, NormalSameSizeCopiesWholeLayerThenRunsOverKernel) {
  Render r(2);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.Texts(), (Calls{"Copy input output null null",
                              "ForEach 0 100 null null lens CircleOver output"}));
}

// The layer's corner goes to the output origin: 12 + 100 = 112 and 18 + 100 = 118. The pass runs
// over the 130 rows of the output, not the 100 of the layer.
TEST(RenderDriver, NormalGrownOutputClearsThenPlacesLayerAtOrigin) {
  Render r(2, 124, 130, 12, 18);
  r.params.Popup(vizorel::ParamShape, 2);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.Texts(),
            (Calls{"Clear null null output", "Copy input output [0 0 100 100] [12 18 112 118]",
                   "ForEach 0 130 null null lens SquareOver output"}));
}

// Comparing widths alone would take the plain copy here. The placed rectangle is not clipped to
// the output: it ends at -5 + 100 = 95, below the 90 rows there are.
TEST(RenderDriver, NormalWithOnlyHeightDifferentStillClears) {
  Render r(2, 100, 90, 0, -5);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.Texts(),
            (Calls{"Clear null null output", "Copy input output [0 0 100 100] [0 -5 100 95]",
                   "ForEach 0 90 null null lens CircleOver output"}));
}

// Blending 1, 3 and anything below 1 leave the layer out, so there is no clear and no copy even
// though the output size differs. Any shape other than 1 selects the square, as 5 shows.
TEST(RenderDriver, LensAloneValuesOnlyRunTheAloneKernel) {
  for (int32_t blending : {1, 3, 0, -7}) {
    for (int32_t shape : {1, 2, 5}) {
      Render r(blending, 24, 24, -38, -38);
      r.params.Popup(vizorel::ParamShape, shape);
      EXPECT_EQ(r.Run(), 0);
      const std::string kernel = shape == 1 ? "CircleAlone" : "SquareAlone";
      EXPECT_EQ(r.Texts(), (Calls{"ForEach 0 24 null null lens " + kernel + " output"}))
          << "blending " << blending << " shape " << shape;
    }
  }
}

// The lens is first drawn into the output and then saved in the temporary buffer, which must
// happen before the clear wipes it. Only after the layer is in place can the saved lens be
// composited over it, and the release comes last because the composite still reads the buffer.
TEST(RenderDriver, TransferModeSavesLensPlacesLayerAndComposites) {
  Render r(5, 124, 124, 12, 12);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.Texts(), (Calls{"ForEach 0 124 null null lens CircleAlone output", "Create 124 124 0",
                              "Copy output temp null null", "Clear null null output",
                              "Copy input output [0 0 100 100] [12 12 112 112]",
                              "Composite q7 f1 field3 [0 0 124 124] temp mode5 op255 mask-null "
                              "at 0,0 output",
                              "Release temp"}));
  EXPECT_EQ(r.host.created, 1);
  EXPECT_EQ(r.host.released, 1);
}

TEST(RenderDriver, BlendingModeMapsToHostTransferMode) {
  struct Case {
    int32_t blending;
    int32_t hostMode;
  };
  // Values from 4 up take the transfer path, and those with no host mode of their own fall back to
  // 0. The last two rows check that a value far past the table is not used to look something up.
  const Case cases[] = {{4, 4},   {5, 5},   {6, 6},   {7, 7},    {8, 8},        {9, 9},
                        {10, 0},  {11, 23}, {12, 24}, {13, 0},   {14, 10},      {15, 11},
                        {16, 12}, {17, 25}, {18, 0},  {19, 13},  {20, 14},      {21, 15},
                        {22, 16}, {23, 0},  {24, 0},  {1000, 0}, {INT32_MAX, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vizorel::HostTransferMode(c.blending), c.hostMode) << "blending " << c.blending;
    Render r(c.blending);
    ASSERT_EQ(r.Run(), 0);
    ASSERT_EQ(r.host.calls.size(), 7u) << "blending " << c.blending;
    // The composite is the sixth of the seven calls, after the pass, create, copy, clear and copy.
    const kv::CompositeMode& mode = r.host.calls[5].mode;
    EXPECT_EQ(mode.mode, c.hostMode) << "blending " << c.blending;
    EXPECT_EQ(mode.opacity, 255);
    uint8_t bytes[sizeof(mode)];
    std::memcpy(bytes, &mode, sizeof(mode));
    // Mode and opacity, checked above, are the only parts that may be nonzero, so the loop leaves
    // out bytes 0 to 3 and byte 8. Whatever else the host might read from the structure must be
    // zero.
    for (size_t i = 4; i < sizeof(bytes); ++i) {
      if (i != 8) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i << " blending " << c.blending;
      }
    }
  }
}

TEST(RenderDriver, TransferPathReturnsTheReleaseResultOnSuccess) {
  Render r(22);
  r.host.releaseSuccessResult = 77;
  EXPECT_EQ(r.Run(), 77);
}

// Every host call of a render failing in turn: its error comes back, nothing runs after it but
// the release, and the temporary buffer is released exactly when it was created.
TEST(RenderDriver, EachFailingHostCallEndsTheRender) {
  struct Path {
    int32_t blending;
    int32_t outW;
  };
  // These cover the same-size copy, the clear and copy, the lens alone, and the transfer path with
  // a grown and a same-size output.
  for (const Path path : {Path{2, 100}, Path{2, 124}, Path{1, 100}, Path{5, 124}, Path{17, 100}}) {
    Render clean(path.blending, path.outW, path.outW, 12, 12);
    ASSERT_EQ(clean.Run(), 0);
    const Calls all = clean.Texts();
    // The clean run supplies the expected order, and each prefix of it ends in the failing call.
    // For blending 5, failing call 2, the creation, returns 1002 and releases nothing; failing
    // call 3, the copy, returns 1003 and adds one release, whose own success must not replace the
    // error.
    for (int k = 1; k <= static_cast<int>(all.size()); ++k) {
      Render r(path.blending, path.outW, path.outW, 12, 12);
      r.host.failAt = k;
      const std::string what = "blending " + std::to_string(path.blending) + " output " +
                               std::to_string(path.outW) + " failing call " + all[k - 1];
      EXPECT_EQ(r.Run(), RecordingHost::FailureCode + k) << what;
      Calls expected(all.begin(), all.begin() + k);
      const bool createdBeforeFailure = r.host.created == 1;
      // When the release is the failing call it already ends the prefix, and it must not be tried
      // again.
      if (createdBeforeFailure && all[k - 1] != "Release temp") expected.push_back("Release temp");
      EXPECT_EQ(r.Texts(), expected) << what;
      EXPECT_EQ(r.host.released, r.host.created) << what;
    }
  }
}

TEST(RenderDriver, FailedPassUnderMultiplyCompositesNothing) {
  Render r(5);
  r.host.failAt = 1;
  EXPECT_EQ(r.Run(), RecordingHost::FailureCode + 1);
  EXPECT_EQ(r.Texts(), (Calls{"ForEach 0 100 null null lens CircleAlone output"}));
}

// The right edge would be 2147483637 + 100, past the largest int32, so it stops at 2147483647. The
// bottom, -2147483648 + 100, fits and is exact. The copy is call 1 because the differing size puts
// a clear before it.
TEST(RenderDriver, PlacedRectangleSaturatesForAbsurdOrigins) {
  Render r(2, 50, 50, INT32_MAX - 10, INT32_MIN);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.Texts()[1],
            "Copy input output [0 0 100 100] [2147483637 -2147483648 2147483647 "
            "-2147483548]");
}

}  // namespace
