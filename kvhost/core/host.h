// kvhost's host: owns the records handed to the effect (HostInput, HostOutput, HostUtilities,
// SuiteBroker, the parameter array) and the services behind them, and runs the frame flow.
// Strict: misuse of a service (a double free, a leaked buffer or suite, cleared flags) is
// recorded as a fault. Services can be made to fail at their k-th call, and observed.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/entry_point.h"
#include "host/records.h"
#include "host/services.h"
#include "host/string_table_records.h"
#include "host/suites.h"
#include "kvhost/core/controls.h"
#include "kvhost/core/current_host.h"
#include "kvhost/core/pixel_order.h"
#include "kvhost/core/pixel_services.h"
#include "kvhost/core/string_tables.h"

namespace kvhost {

class Plugin;

enum class Service : int32_t {
  AddParam,
  OpenStringTable,
  GetString,
  CloseStringTable,
  SampleAt,
  CopyBuffer,
  ClearBuffer,
  ForEachPixel,
  CreateBuffer,
  ReleaseBuffer,
  CompositeRect,
  AllocHandle,
  FreeHandle,
  SquareRoot,
  FormatText,
  CopyText,
  AcquireSuite,
  ReleaseSuite,
  UpdateControlUi,
};
constexpr int32_t ServiceCount = static_cast<int32_t>(Service::UpdateControlUi) + 1;
const char* ServiceName(Service s) noexcept;

// What one frame's CmdPrepareFrame decided.
struct FrameLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t originX = 0;  // input's top-left inside the output
  int32_t originY = 0;
};

class Host {
 public:
  explicit Host(int32_t threads = 0);  // threads of ForEachPixel; 0: all cores
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the library; returns "" or one line saying why not.
  std::string Load(const std::string& path);
  // Uses a library another host loaded (one file read once, for many hosts).
  void Load(std::shared_ptr<const Plugin> plugin);
  // The library loaded, with its registration record; null before a Load.
  const std::shared_ptr<const Plugin>& LoadedPlugin() const { return plugin_; }
  // Uses an entry point directly (tests of the host itself).
  void UseEntryPoint(kv::FilterMainFn entry);

  // The frame flow. Each returns the effect's result; before each command the host clears
  // the message and the show-message flag it is about to read back.
  int32_t Startup();       // CmdStartup, then CmdRefreshControls
  int32_t DefineParams();  // CmdDefineParams; the registry is cleared first
  // Sets a control from user text, then sends CmdParamChanged. Returns "" or the error line.
  std::string SetControl(const std::string& name, const std::string& value);
  int32_t PrepareFrame(const kv::ImageBuffer& input, FrameLayout* layout);
  // Renders with the origin from the last PrepareFrame; its pixel passes visit the pixels as
  // RendersInOrder says.
  int32_t Render(const kv::ImageBuffer& input, kv::ImageBuffer& output);
  int32_t About(std::string* text);  // CmdAbout; *text = the message as the effect left it
  int32_t Shutdown();
  void SetDownsample(int32_t xNum, uint32_t xDen, int32_t yNum, uint32_t yDen);
  // A new pool for ForEachPixel and the large copies; between commands only. 0: all cores.
  void SetThreads(int32_t threads);
  // How Render's pixel passes visit the pixels (Auto unless set). Raw commands (Call) always
  // use the pool.
  void SetPixelOrder(PixelOrder order) { order_ = order; }
  PixelOrder GetPixelOrder() const { return order_; }
  // Whether a Render now would visit the pixels in raster order on one thread: asked for, or
  // under Auto a setting that the loaded plug-in's render depends on the visit order under
  // (pixel_order.h, found by the match name of its registration record) holds.
  bool RendersInOrder() const;
  // Runs the pixel passes on another host's pool (an adapter with several instances in one
  // process keeps one pool for all); between commands only.
  void UsePool(std::shared_ptr<PixelPass> pool) { pass_ = std::move(pool); }

  // One raw command with the records exactly as they are (no preparation), under the
  // strict checks: among them, canary bytes after HostInput, HostOutput and the host's
  // parameter array, and the service tables, must come back unchanged (a write past a record
  // is a fault; the host then restores them). `params` null: the host's own parameter array.
  int32_t Call(int32_t command, kv::ParamRecord** params = nullptr,
               kv::ImageBuffer* output = nullptr);
  // Copies the registry's current values into the parameter array; entry 0 gets `input`.
  void FillParams(const kv::ImageBuffer* input);
  // The parameter array: entry 0 the input layer, then one entry per control the effect
  // registered, as many as the paramCount it stated. Null until a CmdDefineParams succeeds.
  kv::ParamRecord** Params() { return paramPointers_.empty() ? nullptr : paramPointers_.data(); }
  int32_t ParamCount() const { return static_cast<int32_t>(paramPointers_.size()); }

  // The service tables as they stand become the ones every command must leave unchanged
  // (after an observer put its own entries in them).
  void AdoptServiceTables();

  kv::HostInput& Input() { return in_; }
  kv::HostOutput& Output() { return out_; }
  kv::HostUtilities& Utilities() { return utilities_; }
  kv::SuiteBroker& Broker() { return broker_; }
  ControlRegistry& Controls() { return controls_; }
  StringTables& Strings() { return strings_; }
  ImageStore& Images() { return images_; }
  PixelPass& Pass() { return *pass_; }

  // Fault injection: the k-th call (1-based, counted from now) of `s` fails with `result`
  // (services without a result fail their own way: null text, null handle, no suite, no
  // copy, no free). With `everyCallAfter` every later call fails too.
  void FailAt(Service s, int64_t k, int32_t result = 1, bool everyCallAfter = false);
  int64_t Calls(Service s) const;
  // Called on the calling thread before a service acts, with its main pointer argument (the
  // handle for FreeHandle, the variable for the string-table services, the record for
  // AddParam and UpdateControlUi, the buffer for the buffer services). Must be thread-safe
  // when the effect calls SampleAt or SquareRoot from pixel functions.
  using Observer = std::function<void(Service, const void* subject)>;
  void Observe(Observer observer);

  // Misbehaviour seen so far, one line each.
  std::vector<std::string> Faults() const;
  void ReportFault(const std::string& line);

  // Bookkeeping the tests look at.
  int32_t LiveHandles() const;
  // The capacity FormatText and CopyText give `dest`.
  size_t CapacityOf(const char* dest) const;

  // The host whose command is running on the calling thread (current_host.h); services without
  // an effect reference find it here.
  static Host* Current() noexcept { return ThreadCurrentHost(); }

  // Service implementations, reached through the trampolines.
  int32_t DoAddParam(kv::EffectRef effect, int32_t index, const kv::ParamRecord* record) noexcept;
  int32_t DoOpenStringTable(void** variable, int32_t flags) noexcept;
  const char* DoGetString(void* table, int32_t index, int32_t a, int32_t b) noexcept;
  int32_t DoCloseStringTable(void** variable) noexcept;
  int32_t DoSampleAt(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock* b,
                     kv::Pixel8* dest) noexcept;
  // SampleAt's common case, for its trampolines: a valid, unwatched call counted by a thread
  // with its own shard, at a position whose 2 x 2 neighbourhood lies inside the layer. True
  // when it is one, with what the interior sample needs; false leaves DoSampleAt to do all.
  struct InteriorSample {
    const uint8_t* top;
    int64_t rowBytes;
    uint32_t fx, fy;
  };
  bool CountedInterior(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock* b,
                       kv::Pixel8* dest, InteriorSample* s) noexcept;
  int32_t DoCopyBuffer(kv::EffectRef e, const kv::ImageBuffer* src, kv::ImageBuffer* dst,
                       const kv::IntRect* srcRect, const kv::IntRect* dstRect) noexcept;
  int32_t DoClearBuffer(kv::EffectRef e, const kv::Pixel8* colour, const kv::IntRect* rect,
                        kv::ImageBuffer* dst) noexcept;
  int32_t DoForEachPixel(const kv::HostInput* in, int32_t progressStart, int32_t progressEnd,
                         const kv::ImageBuffer* source, const kv::IntRect* area, void* user,
                         kv::PixelFn fn, kv::ImageBuffer* dst) noexcept;
  int32_t DoCreateBuffer(kv::EffectRef e, int32_t width, int32_t height, int32_t flags,
                         kv::ImageBuffer* out) noexcept;
  int32_t DoReleaseBuffer(kv::EffectRef e, kv::ImageBuffer* buffer) noexcept;
  int32_t DoCompositeRect(kv::EffectRef e, int32_t quality, int32_t flags, int32_t field,
                          const kv::IntRect* srcRect, const kv::ImageBuffer* src,
                          const kv::CompositeMode* mode, const void* mask, int32_t destX,
                          int32_t destY, kv::ImageBuffer* dst) noexcept;
  kv::HostHandle DoAllocHandle(uint64_t size) noexcept;
  void DoFreeHandle(kv::HostHandle handle) noexcept;
  double DoSquareRoot(double value) noexcept;
  int32_t DoFormatText(char* dest, const char* format, va_list args) noexcept;
  int32_t DoCopyText(char* dest, const char* text) noexcept;
  int32_t DoAcquireSuite(const char* name, int32_t version, const void** suite) noexcept;
  int32_t DoReleaseSuite(const char* name, int32_t version) noexcept;
  int32_t DoUpdateControlUi(kv::EffectRef e, int32_t position,
                            const kv::ParamRecord* record) noexcept;

 private:
  struct Failure {
    std::atomic<int64_t> countdown{0};  // 0: not armed
    std::atomic<int32_t> result{1};
    std::atomic<bool> sticky{false};
  };
  // Counts the call, tells the observer, and says whether this call is to fail. The common
  // case (nothing armed, nobody observing) is one count and one relaxed load.
  bool Enter(Service s, const void* subject, int32_t* result) noexcept {
    CountCall(s);
    if (!attention_.load(std::memory_order_relaxed)) return false;
    return EnterWatched(s, subject, result);
  }
  void CountCall(Service s) noexcept;
  [[gnu::noinline]] int32_t SampleAtChecked(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y,
                                            const kv::SamplingBlock* b, kv::Pixel8* dest) noexcept;
  bool EnterWatched(Service s, const void* subject, int32_t* result) noexcept;
  bool CheckEffect(Service s, kv::EffectRef e) noexcept;
  int32_t Command(int32_t command, const kv::ImageBuffer* input, kv::ImageBuffer* output);
  void SizeParams(int32_t count);
  int32_t ControlsMissing(int32_t command);
  void PrepareMessage();
  void CheckRecords(const std::string& what);

  std::shared_ptr<const Plugin> plugin_;
  kv::FilterMainFn entry_ = nullptr;

  // Each record the effect writes is followed by canary bytes, so a write past its end lands
  // where the host looks after every command, before it reaches the service tables.
  struct Canary {
    uint8_t bytes[64];
  };
  kv::HostInput in_{};
  Canary afterInput_;
  kv::HostOutput out_{};
  Canary afterOutput_;
  kv::HostUtilities utilities_{};
  kv::SuiteBroker broker_{};
  kv::ParamUtilsSuite paramUtils_{};
  // The tables as built, to compare with and restore from.
  kv::HostUtilities utilitiesBuilt_{};
  kv::SuiteBroker brokerBuilt_{};
  kv::ParamUtilsSuite paramUtilsBuilt_{};
  // ParamCount() entries, then one record of canary bytes.
  std::vector<kv::ParamRecord> params_;
  std::vector<kv::ParamRecord*> paramPointers_;

  ControlRegistry controls_;
  StringTables strings_;
  ImageStore images_;
  std::shared_ptr<PixelPass> pass_;
  PixelOrder order_ = PixelOrder::Auto;
  bool passesInOrder_ = false;  // set for the length of one Render
  FrameLayout layout_;

  struct HandleSlot {
    void* block = nullptr;  // what the handle points at
    std::unique_ptr<uint8_t[]> memory;
    bool live = false;
  };
  // Slots are never reused, so a stale handle stays recognisable.
  std::vector<std::unique_ptr<HandleSlot>> handles_;

  // Call counts, one shard per thread so that services called from every pixel of a parallel
  // pass do not all write one cache line. Calls() sums the shards.
  struct alignas(64) CallShard {
    std::array<std::atomic<int64_t>, ServiceCount> calls{};
  };
  std::unique_ptr<CallShard[]> shards_;
  std::array<Failure, ServiceCount> failures_{};
  std::atomic<bool> anyFailureArmed_{false};
  // A failure is armed or an observer is set: the services take the watched path.
  std::atomic<bool> attention_{false};
  Observer observer_;
  int32_t suitesOutstanding_ = 0;

  mutable std::mutex faultsMutex_;
  std::vector<std::string> faults_;
};

// Loads the plug-in, starts it and, when asked, defines its controls. Empty on success, else
// one line naming the step that failed; a file without a registration record that reads is
// refused before any command. *started says whether CmdStartup succeeded (and so whether a
// shut-down is owed).
std::string StartPlugin(Host& host, const std::string& path, bool defineParams, bool* started);

}  // namespace kvhost
