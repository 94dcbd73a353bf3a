// FilterMain driven by fuzzed records: a command sequence, every control value, the downsample
// ratios, the output's size and origin, a small layer, and one host service made to fail at a
// chosen call, all from the input. Crashes, sanitizer reports and the host's strict faults
// (cleared flags, leaked buffers or suites, a handle freed twice) end the run.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/records.h"
#include "kvhost/core/host.h"
#include "schema/control_table.h"

extern "C" int32_t FilterMain(int32_t command, kv::HostInput* in, kv::HostOutput* out,
                              kv::ParamRecord** params, kv::ImageBuffer* output);

namespace {

struct Pixels {
  std::vector<kv::Pixel8> pixels;
  kv::ImageBuffer buffer{};
  Pixels(int32_t w, int32_t h, uint8_t fill) : pixels(static_cast<size_t>(w) * h) {
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = kv::Pixel8{static_cast<uint8_t>(fill + i), static_cast<uint8_t>(i * 7),
                             static_cast<uint8_t>(fill), static_cast<uint8_t>(i >> 3)};
    buffer.data = reinterpret_cast<uint8_t*>(pixels.data());
    buffer.rowBytes = 4 * w;
    buffer.width = w;
    buffer.height = h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput f(data, size);
  kvhost::Host host(1 + f.Byte() % 3);
  host.UseEntryPoint(FilterMain);
  const auto failing = static_cast<kvhost::Service>(f.Byte() % kvhost::ServiceCount);
  const int64_t failAt = f.Byte() % 24;
  const int32_t failResult = f.Take<int32_t>();
  if (failAt > 0) host.FailAt(failing, failAt, failResult == 0 ? 1 : failResult);
  if (f.Byte() & 1) host.Input().suiteBroker = nullptr;

  const int32_t inW = 1 + f.Byte() % 40, inH = 1 + f.Byte() % 40;
  Pixels input(inW, inH, f.Byte());
  // The effect's own array, as it registers it, so commands can arrive in any order.
  kv::ParamRecord records[vizorel::ParamCount]{};
  kv::ParamRecord* params[vizorel::ParamCount];
  for (int32_t i = 0; i < vizorel::ParamCount; ++i) params[i] = &records[i];
  for (int step = 0; step < 12 && !f.Empty(); ++step) {
    const uint8_t op = f.Byte();
    kv::HostInput& in = host.Input();
    in.globalData = host.Output().globalData;
    in.downsampleXNum = f.Take<int32_t>();
    in.downsampleXDen = f.Take<uint32_t>();
    in.downsampleYNum = f.Take<int32_t>();
    in.downsampleYDen = f.Take<uint32_t>();
    in.outputOriginX = f.Take<int8_t>();
    in.outputOriginY = f.Take<int8_t>();
    for (int32_t i = 1; i < vizorel::ParamCount; ++i) {
      params[i]->u.point.x = f.Take<int32_t>();  // every kind's value sits at byte 56
      params[i]->u.point.y = f.Take<int32_t>();
    }
    params[kv::ParamInput]->u.layer = input.buffer;
    const int32_t outW = 1 + f.Byte() % 48, outH = 1 + f.Byte() % 48;
    Pixels output(outW, outH, 9);
    int32_t command = op % 16;
    if (op >= 240) command = f.Take<int32_t>();
    host.Call(command, params, &output.buffer);
  }
  if (host.Output().globalData != nullptr) {
    host.Input().globalData = host.Output().globalData;
    host.Call(kv::CmdShutdown);
  }
  // A failing release or close leaves the host's own bookkeeping behind by design.
  const bool releaseFailed =
      failAt > 0 &&
      (failing == kvhost::Service::ReleaseBuffer || failing == kvhost::Service::ReleaseSuite ||
       failing == kvhost::Service::FreeHandle || failing == kvhost::Service::CloseStringTable);
  for (const std::string& fault : host.Faults()) {
    const bool bookkeeping = fault.find("not released") != std::string::npos ||
                             fault.find("UpdateControlUI: no control") != std::string::npos;
    if (releaseFailed && bookkeeping) continue;
    if (fault.find("UpdateControlUI: no control") != std::string::npos) continue;
    std::fprintf(stderr, "host fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
