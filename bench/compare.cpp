// Vizorel and kvhost side by side with the libraries a user would use instead, on the same
// frames, interleaved: each repetition runs every case once, in a rotating order, so a busy
// machine slows all of them alike. Prints medians, min-max and the ratios of the targets, each
// as the ratio of the medians and as the median of the repetitions' own ratios, which a moment
// of contention skews less (--json: the same as JSON). Usage: vizorel_compare [--reps N] [--json]
// [--quick]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/effect_session.h"
#include "bench/frames.h"
#include "bench/pass_cases.h"
#include "bench/peers.h"
#include "kernels/lens_kernels.h"
#include "render/lens_builder.h"

namespace {

using bench::Frame;
using bench::Size;

struct Case {
  std::string name;  // what is timed
  std::string size;  // frame size label
  int64_t pixels = 0;
  std::function<void()> prepare;  // untimed, before each run
  std::function<void()> run;
  std::vector<double> ms;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string Today() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", std::localtime(&now));
  return text;
}

// Frames of one size: two inputs of varied alpha, the lens image the render composites, and
// scratch frames for the peers.
struct SizeFrames {
  Size size;
  Frame input, second, lensImage, scratch, scratch2;
  explicit SizeFrames(const Size& s)
      : size(s),
        input(s.width, s.height),
        second(s.width, s.height),
        lensImage(s.width, s.height),
        scratch(s.width, s.height),
        scratch2(s.width, s.height) {
    bench::FillVariedAlpha(input, 1);
    bench::FillVariedAlpha(second, 2);
  }
};

struct Ratio {
  std::string name;
  double value;    // ratio of the medians
  double perRep;   // median of the per-repetition ratios; the value itself where there is none
  std::string op;  // "<=" or ">=", or "" for a figure reported without a target
  double target;
};

// The time one kernel takes per pixel, split into outside and lens pixels: the pass over a
// frame the lens misses gives the outside cost, and what the workload's pass takes beyond its
// outside pixels, shared out over its lens pixels, the lens cost.
struct PixelCost {
  std::string kernel, mode;
  double outsideNs, lensNs;
};

struct KernelChoice {
  const char* name;
  kv::PixelFn fn;
  bool circle;
};
const KernelChoice KernelChoices[] = {
    {"LensCircleOver", vizorel::LensCircleOver, true},
    {"LensCircleAlone", vizorel::LensCircleAlone, true},
    {"LensSquareOver", vizorel::LensSquareOver, false},
    {"LensSquareAlone", vizorel::LensSquareAlone, false},
};

struct ModeChoice {
  const char* name;
  int32_t scalingMode;
  double softMix;
};
// The workload's geometry (200 %) in every mode; the mix is set by hand so that all four time
// the same lens.
const ModeChoice ModeChoices[] = {
    {"standard", vizorel::ScalingModeStandard, 0.0},
    {"soft", vizorel::ScalingModeSoft, 0.0},
    {"soft mix", vizorel::ScalingModeSoftMix, 0.5},
    {"scatter", vizorel::ScalingModeScatter, 0.0},
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 15;
  bool json = false;
  bool quick = false;
  std::string plugin = bench::DefaultPluginPath();
  std::string only;  // comma-separated parts of case names: run just those
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--json"))
      json = true;
    else if (!std::strcmp(argv[i], "--quick"))
      quick = true;
    else if (!std::strcmp(argv[i], "--plugin") && i + 1 < argc)
      plugin = argv[++i];
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
      only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: vizorel_compare [--reps N] [--json] [--quick] [--plugin PATH] "
                   "[--only PART,PART...]\n");
      return 2;
    }
  }
  if (reps < 1) reps = 1;
  const int32_t all = static_cast<int32_t>(std::thread::hardware_concurrency());
  const int32_t passThreads = std::min(8, all);

  // Sizes of the plot; the targets are read at 1080p and 4K.
  std::vector<Size> sizes = {
      {960, 540, "540p"}, bench::Size1080p, {2560, 1440, "1440p"}, bench::Size4K};
  if (quick) sizes = {bench::Size1080p, bench::Size4K};

  std::vector<std::unique_ptr<SizeFrames>> frames;
  std::vector<std::unique_ptr<bench::EffectSession>> sessions;
  std::vector<std::unique_ptr<bench::OpenCvLens>> peers;
  std::vector<Case> cases;
  auto add = [&](std::string name, const SizeFrames& f, std::function<void()> prepare,
                 std::function<void()> run) {
    cases.push_back(Case{std::move(name),
                         f.size.name,
                         int64_t{f.size.width} * f.size.height,
                         std::move(prepare),
                         std::move(run),
                         {}});
  };
  auto session = [&](int32_t threads, const Size& s, const char* scaling, const char* blending) {
    sessions.push_back(
        std::make_unique<bench::EffectSession>(plugin, threads, s, scaling, blending));
    return sessions.back().get();
  };
  auto render = [](bench::EffectSession* s, const Frame* in) {
    return [s, in] {
      if (!s->Render(*in)) {
        std::fprintf(stderr, "vizorel_compare: %s\n", s->Error().c_str());
        std::exit(1);
      }
    };
  };
  auto threadsTo = [](int32_t n) { return [n] { bench::OpenCvLens::SetThreads(n); }; };

  // A pass of `fn` through the host's ForEachPixel over `out`, as CmdRender asks for it.
  auto pass = [](bench::EffectSession* ps, std::shared_ptr<vizorel::LensRecord> lens,
                 kv::PixelFn fn, Frame* out) {
    return [ps, lens, fn, out] {
      kvhost::Host& h = ps->Host();
      kvhost::CurrentHostScope scope(&h);
      h.Utilities().forEachPixel(&h.Input(), 0, out->buffer.height, nullptr, nullptr, lens.get(),
                                 fn, &out->buffer);
    };
  };
  // The lens record of the workload, built by the effect's own code for a session's host.
  auto lensOf = [](bench::EffectSession* ps, const Frame& input) {
    ps->Host().FillParams(&input.buffer);
    auto lens = std::make_shared<vizorel::LensRecord>();
    vizorel::BuildLensRecord(ps->Host().Input(), ps->Host().Params(), lens.get());
    return lens;
  };
  // Lens pixels of the per-pixel cases, by shape (1080p).
  int64_t lensPixels[2] = {0, 0};

  try {
    for (const Size& s : sizes) {
      frames.push_back(std::make_unique<SizeFrames>(s));
      SizeFrames& f = *frames.back();
      const bool tableSize = s.width == 1920 || s.width == 3840;
      for (const int32_t t : {1, all}) {
        const std::string tn = t == 1 ? "1t" : "all";
        add("vizorel standard " + tn, f, threadsTo(1),
            render(session(t, s, "Standard", "Normal"), &f.input));
        peers.push_back(std::make_unique<bench::OpenCvLens>(s, false));
        bench::OpenCvLens* linear = peers.back().get();
        add("opencv linear " + tn, f, threadsTo(t),
            [linear, &f] { linear->Render(f.input, f.scratch); });
        if (!tableSize) continue;
        add("vizorel soft " + tn, f, threadsTo(1),
            render(session(t, s, "Soft", "Normal"), &f.input));
        // Scatter as kvhost renders it by default (its passes in raster order on one thread,
        // so the noise is the same each run) and, on all threads, in whatever order they take.
        add("vizorel scatter " + tn, f, threadsTo(1),
            render(session(t, s, "Scatter", "Normal"), &f.input));
        if (t != 1) {
          bench::EffectSession* anyOrder = session(t, s, "Scatter", "Normal");
          anyOrder->Host().SetPixelOrder(kvhost::PixelOrder::Any);
          add("vizorel scatter any order " + tn, f, threadsTo(1), render(anyOrder, &f.input));
        }
        peers.push_back(std::make_unique<bench::OpenCvLens>(s, true));
        bench::OpenCvLens* cubic = peers.back().get();
        add("opencv cubic " + tn, f, threadsTo(t),
            [cubic, &f] { cubic->Render(f.input, f.scratch); });

        // The floors: the frame's copy and a pass of the host's ForEachPixel whose pixel
        // function only tells lens from outside, then the same with one SampleAt per lens pixel.
        bench::EffectSession* fs = session(t, s, "Standard", "Normal");
        auto lens = lensOf(fs, f.input);
        const std::pair<std::string, kv::PixelFn> floorCases[] = {
            {"pass floor ", bench::FloorInsideOutside},
            {"sampling floor ", bench::FloorSampleOnly}};
        for (const auto& [floorName, floorFn] : floorCases) {
          auto floorPass = pass(fs, lens, floorFn, &f.scratch);
          add(floorName + tn, f, threadsTo(1), [fs, &f, floorPass] {
            kvhost::Host& h = fs->Host();
            {
              kvhost::CurrentHostScope scope(&h);
              h.Utilities().copyBuffer(h.Input().effectRef, &f.input.buffer, &f.scratch.buffer,
                                       nullptr, nullptr);
            }
            floorPass();
          });
        }
        // The transfer modes' whole render: the lens alone, then the host's composite.
        for (const char* blending : {"Multiply", "Hue", "Color Dodge"}) {
          std::string label = blending;
          for (char& c : label) c = static_cast<char>(std::tolower(c));
          add("vizorel " + label + " " + tn, f, threadsTo(1),
              render(session(t, s, "Standard", blending), &f.input));
        }
      }
      add("memcpy", f, nullptr,
          [&f] { std::memcpy(f.scratch.pixels.data(), f.input.pixels.data(), f.input.Bytes()); });
      if (!tableSize) continue;

      // The host's transfer modes on one thread, as CompositeRect is called: the upper layer is
      // the render's lens image (transparent around the lens) or a second full frame.
      {
        bench::EffectSession lens(plugin, all, s, "Standard", "None");
        lens.Render(f.input);
        std::memcpy(f.lensImage.pixels.data(), lens.Output().Data(), f.lensImage.Bytes());
      }
      bench::EffectSession* host = session(1, s, "Standard", "Multiply");
      for (const auto& [modeName, hostMode, pixmanOp] :
           {std::tuple{"multiply", 5, bench::PixmanMultiply()},
            {"hue", 13, bench::PixmanHslHue()},
            {"color dodge", 23, bench::PixmanColorDodge()}}) {
        for (const bool full : {false, true}) {
          const Frame* upper = full ? &f.second : &f.lensImage;
          const std::string what = std::string(modeName) + (full ? " full" : " lens");
          auto reset = [&f] {
            std::memcpy(f.scratch2.pixels.data(), f.input.pixels.data(), f.input.Bytes());
          };
          add("kvhost composite " + what, f, reset, [host, upper, &f, hostMode = hostMode] {
            kvhost::Host& h = host->Host();
            kvhost::CurrentHostScope scope(&h);
            kv::CompositeMode m{};
            m.mode = hostMode;
            m.opacity = 255;
            const kv::IntRect whole{0, 0, upper->buffer.width, upper->buffer.height};
            h.Utilities().compositeRect(h.Input().effectRef, 0, 1, 0, &whole, &upper->buffer, &m,
                                        nullptr, 0, 0, &f.scratch2.buffer);
          });
          add("pixman composite " + what, f, reset,
              [upper, &f, op = pixmanOp] { bench::PixmanComposite(op, *upper, f.scratch2); });
        }
      }

      auto resetScratch = [&f] {
        std::memcpy(f.scratch.pixels.data(), f.input.pixels.data(), f.input.Bytes());
      };
      // Each kernel in each scaling mode on one thread, over the workload's lens and over a
      // frame the lens misses.
      if (s.width == 1920) {
        bench::EffectSession* ks = session(1, s, "Standard", "Normal");
        auto base = lensOf(ks, f.input);
        lensPixels[0] = bench::LensPixels(*base, s.width, s.height, true);
        lensPixels[1] = bench::LensPixels(*base, s.width, s.height, false);
        for (const KernelChoice& k : KernelChoices) {
          for (const ModeChoice& m : ModeChoices) {
            auto lens = std::make_shared<vizorel::LensRecord>(*base);
            lens->scalingMode = m.scalingMode;
            lens->softMix = m.softMix;
            add(std::string("kernel ") + k.name + " " + m.name, f, resetScratch,
                pass(ks, lens, k.fn, &f.scratch));
          }
          auto away = std::make_shared<vizorel::LensRecord>(*base);
          away->centerX += 4.0 * s.width;
          add(std::string("kernel ") + k.name + " outside", f, resetScratch,
              pass(ks, away, k.fn, &f.scratch));
        }
      }

      // The ForEachPixel pass of a Standard "Normal" render alone, by thread count, and the
      // same kernel on plain threads started for each run.
      if (s.width == 3840) {
        for (const int32_t t : {1, passThreads}) {
          bench::EffectSession* ps = session(t, s, "Standard", "Normal");
          auto lens = lensOf(ps, f.input);
          add("pass " + std::to_string(t) + "t", f, resetScratch,
              pass(ps, lens, vizorel::LensCircleOver, &f.scratch));
          add("thread loop " + std::to_string(t) + "t", f, resetScratch, [ps, lens, t, &f] {
            kvhost::CurrentHostScope scope(&ps->Host());
            bench::PlainThreadPass(t, lens.get(), vizorel::LensCircleOver, f.scratch.buffer);
          });
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vizorel_compare: %s\n", e.what());
    return 1;
  }

  if (!only.empty()) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= only.size();) {
      const size_t comma = std::min(only.find(',', start), only.size());
      parts.push_back(only.substr(start, comma - start));
      start = comma + 1;
    }
    std::erase_if(cases, [&](const Case& c) {
      return std::none_of(parts.begin(), parts.end(), [&](const std::string& part) {
        return c.name.find(part) != std::string::npos;
      });
    });
  }

  // Two untimed warm-up rounds, then the interleaved repetitions.
  const size_t n = cases.size();
  for (int rep = -2; rep < reps; ++rep) {
    for (size_t k = 0; k < n; ++k) {
      Case& c = cases[(k + static_cast<size_t>(rep + 2)) % n];
      if (c.prepare) c.prepare();
      const auto t0 = std::chrono::steady_clock::now();
      c.run();
      const auto t1 = std::chrono::steady_clock::now();
      if (rep >= 0) c.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (!json) std::fprintf(stderr, "\rrepetition %d of %d", rep + 1 < 0 ? 0 : rep + 1, reps);
  }
  if (!json) std::fprintf(stderr, "\n");

  std::map<std::string, const Case*> byName;
  for (const Case& c : cases) byName[c.name + " @" + c.size] = &c;
  // A case left out by --only reads as not a number, and so does every figure made from it.
  Case absent;
  absent.ms = {std::nan("")};
  auto at = [&](const std::string& name, const char* size) -> const Case& {
    const auto found = byName.find(name + " @" + size);
    return found == byName.end() ? absent : *found->second;
  };
  // a / b as the ratio of the medians and as the median of a / b within each repetition.
  auto ratio = [&](std::string name, const Case& a, const Case& b, const char* op, double target) {
    std::vector<double> each;
    for (size_t r = 0; r < a.ms.size() && r < b.ms.size(); ++r) each.push_back(a.ms[r] / b.ms[r]);
    return Ratio{std::move(name), Median(a.ms) / Median(b.ms), Median(each), op, target};
  };

  // Peak memory of a 4K transfer-mode render, measured in a process of its own.
  double peakRatio = -1;
  std::string peakLine;
  {
    const std::string command =
        std::string(VIZOREL_PEAK_MEMORY_PATH) + " --plugin '" + plugin + "'";
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[256] = {0};
      if (std::fgets(line, sizeof line, p)) peakLine = line;
      pclose(p);
      std::sscanf(peakLine.c_str(), "ratio %lf", &peakRatio);
      if (!peakLine.empty() && peakLine.back() == '\n') peakLine.pop_back();
    }
  }

  std::vector<Ratio> ratios;
  for (const char* sz : {"1080p", "4K"}) {
    const std::string in = std::string(" @") + sz;
    for (const char* tn : {"1t", "all"}) {
      const bool one = tn[0] == '1';
      const std::string threads = one ? ", 1 thread" : ", all threads";
      const std::string v = std::string(" ") + tn;
      ratios.push_back(ratio("CmdRender Standard / OpenCV linear" + threads + in,
                             at("vizorel standard" + v, sz), at("opencv linear" + v, sz),
                             "<=", one ? 2.0 : 1.0));
      ratios.push_back(ratio("CmdRender Soft / OpenCV cubic" + threads + in,
                             at("vizorel soft" + v, sz), at("opencv cubic" + v, sz),
                             "<=", one ? 0.8 : 0.5));
      // A transfer mode's render (the lens alone, then the host's composite) against Normal's.
      for (const char* mode : {"multiply", "hue", "color dodge"}) {
        ratios.push_back(ratio("CmdRender " + std::string(mode) + " / Normal" + threads + in,
                               at("vizorel " + std::string(mode) + v, sz),
                               at("vizorel standard" + v, sz), one ? "" : "<=", one ? 0 : 1.2));
      }
      ratios.push_back(ratio("CmdRender Standard / sampling floor" + threads + in,
                             at("vizorel standard" + v, sz), at("sampling floor" + v, sz),
                             "<=", 1.3));
      ratios.push_back(ratio("CmdRender Soft / sampling floor" + threads + in,
                             at("vizorel soft" + v, sz), at("sampling floor" + v, sz), "<=", 2.0));
      ratios.push_back(ratio("sampling floor / pass floor" + threads + in,
                             at("sampling floor" + v, sz), at("pass floor" + v, sz), "", 0));
    }
    // What reproducible Scatter costs: its passes in order against the same on all threads.
    ratios.push_back(ratio("CmdRender Scatter in raster order / in any order, all threads" + in,
                           at("vizorel scatter all", sz), at("vizorel scatter any order all", sz),
                           "", 0));
    ratios.push_back(ratio("CmdRender Scatter in raster order, all threads / 1 thread" + in,
                           at("vizorel scatter all", sz), at("vizorel scatter 1t", sz), "", 0));
    ratios.push_back(ratio("CmdRender Scatter in any order, all threads / Standard" + in,
                           at("vizorel scatter any order all", sz), at("vizorel standard all", sz),
                           "", 0));
    ratios.push_back(ratio("CmdRender Standard all threads / memcpy" + in,
                           at("vizorel standard all", sz), at("memcpy", sz), "<=", 4.0));
    for (const char* mode : {"multiply", "hue", "color dodge"}) {
      for (const char* upper : {"lens", "full"}) {
        const std::string what = std::string(mode) + " " + upper;
        // Color Dodge joined the comparison later and has no target of its own.
        const bool targeted = std::strcmp(mode, "color dodge") != 0;
        ratios.push_back(ratio("CompositeRect / pixman, " + what + ", 1 thread" + in,
                               at("kvhost composite " + what, sz),
                               at("pixman composite " + what, sz), targeted ? "<=" : "",
                               targeted ? 0.5 : 0));
      }
    }
  }
  const std::string passN = std::to_string(passThreads) + "t";
  ratios.push_back(
      ratio("ForEachPixel pass speed-up, " + std::to_string(passThreads) + " threads vs 1 @4K",
            at("pass 1t", "4K"), at("pass " + passN, "4K"), ">=", 6.0));
  ratios.push_back(ratio("plain std::thread loop of the same kernel, speed-up, " +
                             std::to_string(passThreads) + " threads vs 1 @4K",
                         at("thread loop 1t", "4K"), at("thread loop " + passN, "4K"), "", 0));
  ratios.push_back(ratio("CmdRender Standard 4K / 1080p, 1 thread", at("vizorel standard 1t", "4K"),
                         at("vizorel standard 1t", "1080p"), "<=", 4.3));
  ratios.push_back(ratio("CmdRender Standard 4K / 1080p, all threads",
                         at("vizorel standard all", "4K"), at("vizorel standard all", "1080p"),
                         "<=", 4.3));
  if (peakRatio >= 0)
    ratios.push_back({"peak memory, 4K Multiply render / (input + output + one frame)", peakRatio,
                      peakRatio, "<=", 1.1});

  // Per-pixel costs (1080p, one thread), from the medians.
  const double frame1080 = double{bench::Size1080p.width} * bench::Size1080p.height;
  std::vector<PixelCost> costs;
  for (const KernelChoice& k : KernelChoices) {
    const double lens = static_cast<double>(lensPixels[k.circle ? 0 : 1]);
    const double outsideNs =
        Median(at(std::string("kernel ") + k.name + " outside", "1080p").ms) * 1e6 / frame1080;
    for (const ModeChoice& m : ModeChoices) {
      const double ms = Median(at(std::string("kernel ") + k.name + " " + m.name, "1080p").ms);
      costs.push_back(
          {k.name, m.name, outsideNs, (ms * 1e6 - outsideNs * (frame1080 - lens)) / lens});
    }
  }
  // The floors and the renders per pixel of the frame and per lens pixel, on the same split:
  // the pass floor's time per pixel counts as every pixel's share.
  struct FloorFigure {
    std::string name;
    double framePixelNs, lensPixelNs;
  };
  std::vector<FloorFigure> floors;
  const double circleLens = static_cast<double>(lensPixels[0]);
  for (const char* tn : {"1t", "all"}) {
    const double passNs = Median(at(std::string("pass floor ") + tn, "1080p").ms) * 1e6;
    for (const char* what : {"pass floor", "sampling floor", "vizorel standard", "vizorel soft"}) {
      const std::string name = std::string(what) + " " + tn;
      const double ns = Median(at(name, "1080p").ms) * 1e6;
      floors.push_back({name, ns / frame1080, (ns - passNs) / circleLens});
    }
  }

  auto ok = [](const Ratio& r) {
    if (r.op.empty()) return true;
    return r.op == "<=" ? r.value <= r.target : r.value >= r.target;
  };
  const std::string machine = CpuModel() + ", " + std::to_string(all) + " hardware threads";
  if (json) {
    std::printf("{\n  \"machine\": \"%s\",\n  \"date\": \"%s\",\n  \"repetitions\": %d,\n",
                machine.c_str(), Today().c_str(), reps);
    std::printf("  \"peak_memory\": \"%s\",\n  \"cases\": [\n", peakLine.c_str());
    for (size_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      std::printf(
          "    {\"name\": \"%s\", \"size\": \"%s\", \"pixels\": %lld, \"median_ms\": %.4f, "
          "\"min_ms\": %.4f, \"max_ms\": %.4f}%s\n",
          c.name.c_str(), c.size.c_str(), static_cast<long long>(c.pixels), Median(c.ms),
          *std::min_element(c.ms.begin(), c.ms.end()), *std::max_element(c.ms.begin(), c.ms.end()),
          i + 1 < n ? "," : "");
    }
    std::printf("  ],\n  \"lens_pixels_1080p\": {\"circle\": %lld, \"square\": %lld},\n",
                static_cast<long long>(lensPixels[0]), static_cast<long long>(lensPixels[1]));
    std::printf("  \"floors_1080p\": [\n");
    for (size_t i = 0; i < floors.size(); ++i) {
      std::printf(
          "    {\"name\": \"%s\", \"ns_per_frame_pixel\": %.3f, "
          "\"ns_per_lens_pixel_beyond_pass_floor\": %.3f}%s\n",
          floors[i].name.c_str(), floors[i].framePixelNs, floors[i].lensPixelNs,
          i + 1 < floors.size() ? "," : "");
    }
    std::printf("  ],\n  \"pixel_costs_1080p_1t\": [\n");
    for (size_t i = 0; i < costs.size(); ++i) {
      std::printf(
          "    {\"kernel\": \"%s\", \"mode\": \"%s\", \"ns_per_outside_pixel\": %.3f, "
          "\"ns_per_lens_pixel\": %.3f}%s\n",
          costs[i].kernel.c_str(), costs[i].mode.c_str(), costs[i].outsideNs, costs[i].lensNs,
          i + 1 < costs.size() ? "," : "");
    }
    std::printf("  ],\n  \"ratios\": [\n");
    for (size_t i = 0; i < ratios.size(); ++i) {
      const Ratio& r = ratios[i];
      std::printf(
          "    {\"name\": \"%s\", \"value\": %.4f, \"per_rep_median\": %.4f, "
          "\"op\": \"%s\", \"target\": %.2f, \"met\": %s}%s\n",
          r.name.c_str(), r.value, r.perRep, r.op.c_str(), r.target,
          r.op.empty() ? "null"
          : ok(r)      ? "true"
                       : "false",
          i + 1 < ratios.size() ? "," : "");
    }
    std::printf("  ]\n}\n");
    return 0;
  }
  std::printf("%s; %s; %d interleaved repetitions\n\n", machine.c_str(), Today().c_str(), reps);
  std::printf("%-40s %-6s %10s %10s %10s\n", "case", "size", "median ms", "min ms", "max ms");
  for (const Case& c : cases) {
    std::printf("%-40s %-6s %10.3f %10.3f %10.3f\n", c.name.c_str(), c.size.c_str(), Median(c.ms),
                *std::min_element(c.ms.begin(), c.ms.end()),
                *std::max_element(c.ms.begin(), c.ms.end()));
  }
  std::printf("\n1080p: %lld lens pixels (circle), %lld (square) of %.0f\n",
              static_cast<long long>(lensPixels[0]), static_cast<long long>(lensPixels[1]),
              frame1080);
  std::printf("\n%-24s %18s %30s\n", "floor / render @1080p", "ns per frame pixel",
              "ns per lens pixel beyond pass floor");
  for (const FloorFigure& f : floors)
    std::printf("%-24s %18.3f %30.3f\n", f.name.c_str(), f.framePixelNs, f.lensPixelNs);
  std::printf("\n%-18s %-10s %14s %12s\n", "kernel @1080p 1t", "mode", "ns per outside",
              "ns per lens");
  for (const PixelCost& c : costs)
    std::printf("%-18s %-10s %14.3f %12.3f\n", c.kernel.c_str(), c.mode.c_str(), c.outsideNs,
                c.lensNs);
  std::printf("\n%-80s %8s %8s %9s\n", "ratio", "medians", "per rep", "target");
  for (const Ratio& r : ratios) {
    if (std::isnan(r.value)) continue;
    if (r.op.empty()) {
      std::printf("%-80s %8.3f %8.3f\n", r.name.c_str(), r.value, r.perRep);
      continue;
    }
    std::printf("%-80s %8.3f %8.3f %3s %5.2f  %s\n", r.name.c_str(), r.value, r.perRep,
                r.op.c_str(), r.target, ok(r) ? "met" : "MISSED");
  }
  if (!peakLine.empty()) std::printf("\npeak memory: %s\n", peakLine.c_str());
  return 0;
}
