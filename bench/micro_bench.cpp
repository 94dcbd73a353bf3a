// Google Benchmark programs for the pieces of one frame: the lens kernels per pixel and per
// scaling mode, the soft sampler, the over operator, the host's SampleAt, ForEachPixel and
// CompositeRect, and the whole CmdRender of the real built effect through kvhost's Host.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>

#include "bench/effect_session.h"
#include "bench/frames.h"
#include "kernels/lens_kernels.h"
#include "kernels/over_straight.h"
#include "kernels/soft_sampler.h"
#include "kvhost/core/pixel_services.h"
#include "kvhost/engine/preset.h"
#include "render/lens_builder.h"

namespace {

using bench::Frame;

// Keeps two frames for the life of the process, slot 1 for the 4K width and slot 0 for anything
// else, and fills each on first use. The first size to reach a slot fixes its dimensions, so a
// third size would need a slot of its own. Nothing locks the first fill: call it from one thread.
const Frame& Input(const bench::Size& size) {
  static std::unique_ptr<Frame> frames[2];
  std::unique_ptr<Frame>& f = frames[size.width == bench::Size4K.width ? 1 : 0];
  if (!f) {
    f = std::make_unique<Frame>(size.width, size.height);
    bench::FillVariedAlpha(*f, 1);
  }
  return *f;
}

// Evaluated while the benchmarks register, before main runs, so the core count becomes an ordinary
// argument and shows up in the benchmark's name.
int32_t AllThreads() { return static_cast<int32_t>(std::thread::hardware_concurrency()); }

// A 1080p lens record built by the effect's own code from the workload's control values, with
// the host current so the kernels' services answer.
struct KernelFixture {
  bench::EffectSession session;
  vizorel::LensRecord lens{};
  // Members are built in declaration order and destroyed in reverse, so the scope must stay below
  // the session: it takes the session's host and has to end before that host goes away.
  kvhost::CurrentHostScope scope;
  KernelFixture(const char* scaling, const char* magnification)
      : session(bench::DefaultPluginPath(), 1, bench::Size1080p, scaling, "Normal"),
        scope(&session.Host()) {
    // SetControl answers with an error text, empty on success. Aborting beats carrying on, because
    // a rejected magnification would still give believable timings for the wrong lens.
    if (!session.Host().SetControl("Magnification", magnification).empty()) std::abort();
    // The parameters must be filled before the next line, which builds the record from them.
    session.Host().FillParams(&Input(bench::Size1080p).buffer);
    vizorel::BuildLensRecord(session.Host().Input(), session.Host().Params(), &lens);
  }
};

// One row of pixels through the lens centre (inside) or along the top edge (outside).
void RunKernelRow(benchmark::State& state, kv::PixelFn kernel, const char* scaling,
                  const char* magnification, bool inside) {
  // Built outside the timed loop, so loading the effect and building the record are not measured.
  KernelFixture fx(scaling, magnification);
  Frame out(bench::Size1080p.width, 1);
  // The output is one row high, so this copies just the input's first row, whichever y the kernel
  // is told. The row is not restored between iterations: from the second one on, the kernel is
  // handed what it wrote before.
  std::memcpy(out.pixels.data(), Input(bench::Size1080p).pixels.data(), out.Bytes());
  const int32_t y = inside ? bench::Size1080p.height / 2 : 0;
  // 0.7 of the radius on each side keeps the span clear of the rim. With an outer radius of 442.75
  // that is about 310 pixels either way, some 620 per iteration. The outside case uses the same
  // columns at y = 0, so both rows have equal length.
  const auto x0 = static_cast<int32_t>(fx.lens.centerX - fx.lens.outerRadius * 0.7);
  const auto x1 = static_cast<int32_t>(fx.lens.centerX + fx.lens.outerRadius * 0.7);
  for (auto _ : state) {
    for (int32_t x = x0; x < x1; ++x) kernel(&fx.lens, x, y, nullptr, &out.pixels[x]);
    // Makes the compiler treat the row as read by someone else, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (x1 - x0));
}

void BM_KernelCircleOver_Standard(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleOver, "Standard", "200", true);
}
void BM_KernelCircleOver_Soft(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleOver, "Soft", "200", true);
}
// Differs from the Soft case above only in its magnification, 125 instead of 200, so the gap
// between the two timings is down to that.
void BM_KernelCircleOver_SoftMix(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleOver, "Soft", "125", true);
}
void BM_KernelCircleOver_Scatter(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleOver, "Scatter", "200", true);
}
void BM_KernelCircleAlone_Standard(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleAlone, "Standard", "200", true);
}
void BM_KernelSquareOver_Standard(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensSquareOver, "Standard", "200", true);
}
void BM_KernelCircleOver_Outside(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleOver, "Standard", "200", false);
}
// Same row and record as the outside case above with the other kernel, so the pair isolates what
// each does with a pixel the lens does not cover.
void BM_KernelCircleAlone_Outside(benchmark::State& s) {
  RunKernelRow(s, vizorel::LensCircleAlone, "Standard", "200", false);
}
BENCHMARK(BM_KernelCircleOver_Standard);
BENCHMARK(BM_KernelCircleOver_Soft);
BENCHMARK(BM_KernelCircleOver_SoftMix);
BENCHMARK(BM_KernelCircleOver_Scatter);
BENCHMARK(BM_KernelCircleAlone_Standard);
BENCHMARK(BM_KernelSquareOver_Standard);
BENCHMARK(BM_KernelCircleOver_Outside);
BENCHMARK(BM_KernelCircleAlone_Outside);

// Positions spread over the frame at a fractional step, as a 200 % lens asks for them.
void BM_SampleSoft(benchmark::State& state) {
  const Frame& in = Input(bench::Size1080p);
  const bool edge = state.range(0) != 0;
  const double y = edge ? 0.25 : 540.25;
  for (auto _ : state) {
    for (int32_t i = 0; i < 1024; ++i) {
      // At the edge, 1024 steps of 1/512 run from -1.5 to just under 0.5, so the first 768
      // positions lie left of pixel 0. Inside, half-pixel steps run from 400 to 911.5, alternating
      // whole and halfway columns.
      const double x = edge ? -1.5 + i * (1.0 / 512) : 400.0 + i * 0.5;
      benchmark::DoNotOptimize(vizorel::SampleSoft(x, y, &in.buffer));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  state.SetLabel(edge ? "at the top edge" : "inside");
}
BENCHMARK(BM_SampleSoft)->Arg(0)->Arg(1);

void BM_OverStraight(benchmark::State& state) {
  const Frame& in = Input(bench::Size1080p);
  const kv::Pixel8* p = in.pixels.data();
  for (auto _ : state) {
    // The second operand sits 7919 pixels further on, so the pairs mix unrelated pixels. The
    // highest index read is 4095 + 7919 = 12014, far inside a 1080p frame.
    for (size_t i = 0; i < 4096; ++i)
      benchmark::DoNotOptimize(vizorel::OverStraight(p[i], p[i + 7919]));
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_OverStraight);

// The host's bilinear sample, called as the service table calls it (trampoline included) or
// directly; fractional positions inside the layer, or straddling its left edge.
void BM_SampleAt(benchmark::State& state) {
  const Frame& in = Input(bench::Size1080p);
  const bool service = state.range(0) != 0;
  const bool edge = state.range(1) != 0;
  kvhost::Host host(1);
  // The scope follows the host so that it is destroyed first.
  kvhost::CurrentHostScope scope(&host);
  kv::SamplingBlock block{};
  block.source = &in.buffer;
  kv::Pixel8 dest;
  // 16.16 fixed point: 0x4000 is a quarter, so y is 540.25.
  const kv::Fixed16 y = (540 << 16) + 0x4000;
  for (auto _ : state) {
    for (int32_t i = 0; i < 1024; ++i) {
      // At the edge x starts at -65536, which is -1.0, and grows by 128/65536 = 1/512, so 512 of
      // the 1024 positions are negative. Inside it goes from 400 in steps of 0x8000, half a pixel.
      const kv::Fixed16 x = edge ? -65536 + i * 128 : (400 << 16) + i * 0x8000;
      if (service)
        host.Utilities().sampleAt(host.Input().effectRef, x, y, &block, &dest);
      else
        kvhost::SampleBilinear(in.buffer, x, y, &dest);
      benchmark::DoNotOptimize(dest);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  state.SetLabel(std::string(service ? "service" : "direct") + (edge ? ", edge" : ", inside"));
}
BENCHMARK(BM_SampleAt)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

int32_t TouchPixel(void*, int32_t x, int32_t y, kv::Pixel8*, kv::Pixel8* out) noexcept {
  out->red = static_cast<uint8_t>(x ^ y);
  return 0;
}

// The pass itself with a trivial pixel function over a 4K frame, by thread count.
void BM_ForEachPixel(benchmark::State& state) {
  // Made once outside the loop, so the cost of constructing the pass is not timed.
  kvhost::PixelPass pass(static_cast<int32_t>(state.range(0)));
  Frame out(bench::Size4K.width, bench::Size4K.height);
  for (auto _ : state) {
    // TouchPixel ignores its user and input pointers, which is why nulls will do here.
    pass.Run(nullptr, nullptr, nullptr, TouchPixel, out.buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * out.buffer.width * out.buffer.height);
}
// Real time is needed because the default CPU time covers the calling thread alone and would hide
// how the pass scales.
BENCHMARK(BM_ForEachPixel)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(AllThreads())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CompositeRect over a 1080p frame: the render's own upper layer (the lens alone, transparent
// around it) or a second full frame of varied alpha.
void BM_CompositeRect(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  const bool fullFrame = state.range(1) != 0;
  const Frame& lower = Input(bench::Size1080p);
  Frame upper(bench::Size1080p.width, bench::Size1080p.height);
  if (fullFrame) {
    bench::FillVariedAlpha(upper, 2);
  } else {
    // The session ends with this block, so its output has to be copied into `upper` before then.
    bench::EffectSession lens(bench::DefaultPluginPath(), 0, bench::Size1080p, "Standard", "None");
    lens.Render(lower);
    std::memcpy(upper.pixels.data(), lens.Output().Data(), upper.Bytes());
  }
  Frame dst(lower.buffer.width, lower.buffer.height);
  kv::CompositeMode m{};
  m.mode = mode;
  m.opacity = 255;
  const kv::IntRect whole{0, 0, lower.buffer.width, lower.buffer.height};
  for (auto _ : state) {
    state.PauseTiming();
    // CompositeImage writes into `dst`, so each iteration starts again from the lower frame.
    // Without this, later iterations would blend onto their own results. The copy stays outside
    // the timing.
    std::memcpy(dst.pixels.data(), lower.pixels.data(), dst.Bytes());
    state.ResumeTiming();
    kvhost::CompositeImage(&whole, upper.buffer, m, 0, 0, dst.buffer);
    benchmark::ClobberMemory();
  }
  // right * bottom is the area only because the rectangle starts at 0, 0.
  state.SetItemsProcessed(state.iterations() * whole.right * whole.bottom);
  state.SetLabel(fullFrame ? "full frame" : "lens image");
}
BENCHMARK(BM_CompositeRect)->ArgsProduct({{0, 5, 13}, {0, 1}})->Unit(benchmark::kMillisecond);

// The whole CmdRender of the real library: (scaling, blending, size, threads).
void RunRender(benchmark::State& state, const char* scaling, const char* blending) {
  // An argument of 4 picks 4K and any other value 1080p.
  const bench::Size size = state.range(0) == 4 ? bench::Size4K : bench::Size1080p;
  const auto threads = static_cast<int32_t>(state.range(1));
  bench::EffectSession session(bench::DefaultPluginPath(), threads, size, scaling, blending);
  const Frame& in = Input(size);
  for (auto _ : state) {
    if (!session.Render(in)) state.SkipWithError(session.Error().c_str());
  }
  // Counts the whole frame, not just the lens, so rates compare across sizes.
  state.SetItemsProcessed(state.iterations() * size.width * size.height);
  state.SetLabel(std::string(size.name) + ", " + (threads == 0 ? "all" : std::to_string(threads)) +
                 " thread(s)");
}
void BM_CmdRender_Standard_Normal(benchmark::State& s) { RunRender(s, "Standard", "Normal"); }
void BM_CmdRender_Soft_Normal(benchmark::State& s) { RunRender(s, "Soft", "Normal"); }
void BM_CmdRender_Standard_Multiply(benchmark::State& s) { RunRender(s, "Standard", "Multiply"); }
void BM_CmdRender_Standard_Hue(benchmark::State& s) { RunRender(s, "Standard", "Hue"); }
BENCHMARK(BM_CmdRender_Standard_Normal)
    ->ArgsProduct({{1, 4}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmdRender_Soft_Normal)
    ->ArgsProduct({{1, 4}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmdRender_Standard_Multiply)
    ->ArgsProduct({{4}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmdRender_Standard_Hue)
    ->ArgsProduct({{4}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A preset's keys read in ascending and in descending order (arg 1), 400,000 of them: sorted
// once, both orders take the time of the parse (keys inserted one by one took minutes for
// the descending list).
void BM_PresetKeys(benchmark::State& state) {
  constexpr int64_t Keys = 400000;
  std::string json = R"({"kvhostPreset": 1, "controls": [{"name": "Size", "keys": [)";
  for (int64_t i = 0; i < Keys; ++i) {
    const int64_t f = state.range(0) != 0 ? Keys - 1 - i : i;
    json += (i > 0 ? ",{\"frame\": " : "{\"frame\": ") + std::to_string(f) +
            ", \"value\": " + std::to_string(1 + f % 3000) + "}";
  }
  json += "]}]}";
  const kvhost::engine::KindLookup sizeOnly = [](std::string_view) {
    return std::optional<kvhost::engine::ControlKind>(kvhost::engine::ControlKind::Number);
  };
  for (auto _ : state) {
    kvhost::engine::Preset preset(sizeOnly);
    if (!kvhost::engine::ParsePreset(json, preset).empty()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(preset);
  }
}
BENCHMARK(BM_PresetKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
