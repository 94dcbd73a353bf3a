// The Host: records, service trampolines, strict bookkeeping and the frame flow.
// Pixel work is delegated to pixel_services.h and controls to the ControlRegistry; this file
// only routes, counts, injects failures and checks what the effect left behind.
#include "kvhost/core/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kvhost/core/command_watch.h"
#include "kvhost/core/plugin.h"
#include "kvhost/core/sampling_interior.h"
#include "kvhost/core/text.h"

namespace kvhost {
namespace {

constexpr size_t OtherTextCapacity = 32;  // every destination but HostOutput.message
constexpr uint64_t MaxHandleSize = uint64_t{1} << 30;
// An effect stating more entries than this is not given them.
constexpr int32_t MaxParams = 4096;
constexpr uint8_t CanaryByte = 0xA7;

// The host of the command running on this thread (current_host.h). A plain pointer, so that
// it needs no destructor (see the shards below); initial-exec on ELF for the same reason as the
// shard id, as every SampleAt reads it.
#if defined(__ELF__)
[[gnu::tls_model("initial-exec")]]
#endif
thread_local Host* ThreadHost = nullptr;

// A thread owns one shard of every host's call counts, so its counting is a plain load and
// store on a line no other thread writes. Shard 0 is shared (read-modify-write) by the threads
// that come after the first CallShardCount - 1 of the process.
constexpr int32_t CallShardCount = 512;

// Each thread takes the next shard once and keeps it; ids are never handed back, because a
// thread-local object with a destructor is not safe under every runtime we build for (mingw's
// emulated TLS frees the storage before the destructor runs). Threads past the last shard
// share shard 0, which is counted atomically, so counts stay exact either way.
std::atomic<int32_t> nextShard{1};

// The thread's shard: 0 until its first count, -1 past the last shard (it counts in shard 0).
// On ELF the initial-exec model reads it straight from the thread pointer: the default model
// compiles SampleAt's fast path around a call to the TLS resolver, with every argument saved
// and restored, even where the linker later removes the call.
#if defined(__ELF__)
[[gnu::tls_model("initial-exec")]]
#endif
thread_local int32_t ThreadShardId = 0;

// Runs once per thread, on its first count. The first thread takes 1 and the 511th takes 511; the
// 512th takes 512, which is not below CallShardCount, and stores -1. Relaxed order is enough
// because only the uniqueness of the number matters.
[[gnu::noinline]] int32_t TakeThreadShard() noexcept {
  const int32_t taken = nextShard.fetch_add(1, std::memory_order_relaxed);
  ThreadShardId = taken < CallShardCount ? taken : -1;
  return ThreadShardId;
}

// Turns the stored id into an index: -1 becomes the shared shard 0. The two values are kept apart
// in ThreadShardId because 0 there means "not asked yet"; storing 0 for a late thread would make
// it take a new number on every call.
int32_t ThisThreadShard() noexcept {
  int32_t shard = ThreadShardId;
  if (shard == 0) [[unlikely]]
    shard = TakeThreadShard();
  return shard < 0 ? 0 : shard;
}

// Trampolines: C-shaped, noexcept, each forwarding to the calling thread's current host.
int32_t AddParamT(kv::EffectRef e, int32_t index, const kv::ParamRecord* r) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoAddParam(e, index, r) : 1;
}
int32_t OpenStringTableT(void** v, int32_t flags) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoOpenStringTable(v, flags) : 1;
}
const char* GetStringT(void* t, int32_t i, int32_t a, int32_t b) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoGetString(t, i, a, b) : nullptr;
}
int32_t CloseStringTableT(void** v) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoCloseStringTable(v) : 1;
}
// SampleAt is called for every lens pixel: its common case, a valid and unwatched call at a
// position whose 2 x 2 neighbourhood lies inside the layer, is counted and checked here once and
// goes straight to the interior's vector code (one trampoline per vector width, chosen when the
// table is built). Every other call takes DoSampleAt's full path.
template <bool wide>
int32_t SampleAtT(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock* b,
                  kv::Pixel8* d) noexcept {
  Host* h = ThreadHost;
  if (h == nullptr) return 1;
  Host::InteriorSample s;
  if (h->CountedInterior(e, x, y, b, d, &s)) [[likely]] {
    if ((s.fx | s.fy) == 0) {
      // An integer position is that pixel, byte for byte (also the colour of a transparent one).
      std::memcpy(d, s.top, sizeof *d);
      return 0;
    }
    if constexpr (wide) return InteriorSampleAvx2(s.top, s.top + s.rowBytes, s.fx, s.fy, d);
    return InteriorSample(s.top, s.top + s.rowBytes, s.fx, s.fy, d);
  }
  return h->DoSampleAt(e, x, y, b, d);
}

int32_t CopyBufferT(kv::EffectRef e, const kv::ImageBuffer* s, kv::ImageBuffer* d,
                    const kv::IntRect* sr, const kv::IntRect* dr) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoCopyBuffer(e, s, d, sr, dr) : 1;
}
int32_t ClearBufferT(kv::EffectRef e, const kv::Pixel8* c, const kv::IntRect* r,
                     kv::ImageBuffer* d) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoClearBuffer(e, c, r, d) : 1;
}
int32_t ForEachPixelT(const kv::HostInput* in, int32_t p0, int32_t p1, const kv::ImageBuffer* s,
                      const kv::IntRect* a, void* u, kv::PixelFn fn, kv::ImageBuffer* d) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoForEachPixel(in, p0, p1, s, a, u, fn, d) : 1;
}
int32_t CreateBufferT(kv::EffectRef e, int32_t w, int32_t hgt, int32_t f,
                      kv::ImageBuffer* o) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoCreateBuffer(e, w, hgt, f, o) : 1;
}
int32_t ReleaseBufferT(kv::EffectRef e, kv::ImageBuffer* b) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoReleaseBuffer(e, b) : 1;
}
int32_t CompositeRectT(kv::EffectRef e, int32_t q, int32_t f, int32_t fld, const kv::IntRect* sr,
                       const kv::ImageBuffer* s, const kv::CompositeMode* m, const void* mask,
                       int32_t dx, int32_t dy, kv::ImageBuffer* d) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoCompositeRect(e, q, f, fld, sr, s, m, mask, dx, dy, d) : 1;
}
kv::HostHandle AllocHandleT(uint64_t size) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoAllocHandle(size) : nullptr;
}
void FreeHandleT(kv::HostHandle handle) noexcept {
  if (Host* h = ThreadHost) h->DoFreeHandle(handle);
}
double SquareRootT(double v) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoSquareRoot(v) : std::numeric_limits<double>::quiet_NaN();
}
int32_t FormatTextT(char* dest, const char* format, ...) noexcept {
  Host* h = ThreadHost;
  if (h == nullptr) return 1;
  va_list args;
  va_start(args, format);
  const int32_t r = h->DoFormatText(dest, format, args);
  va_end(args);
  return r;
}
int32_t CopyTextT(char* dest, const char* text) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoCopyText(dest, text) : 1;
}
int32_t AcquireSuiteT(const char* name, int32_t version, const void** suite) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoAcquireSuite(name, version, suite) : 1;
}
int32_t ReleaseSuiteT(const char* name, int32_t version) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoReleaseSuite(name, version) : 1;
}
int32_t UpdateControlUiT(kv::EffectRef e, int32_t position, const kv::ParamRecord* r) noexcept {
  Host* h = ThreadHost;
  return h ? h->DoUpdateControlUi(e, position, r) : 1;
}

// The null test must come first, since UsableBuffer is given the dereferenced buffer.
inline bool ValidImage(const kv::ImageBuffer* b) noexcept {
  return b != nullptr && UsableBuffer(*b);
}

}  // namespace

// The value of the enumerator is the index into the names, so their order must follow Service. A
// new service needs its name at the same place: an initialiser that is too short still compiles
// and leaves null pointers at the end.
const char* ServiceName(Service s) noexcept {
  static constexpr const char* Names[ServiceCount] = {
      "AddParam",      "OpenStringTable", "GetString",    "CloseStringTable", "SampleAt",
      "CopyBuffer",    "ClearBuffer",     "ForEachPixel", "CreateBuffer",     "ReleaseBuffer",
      "CompositeRect", "AllocHandle",     "FreeHandle",   "SquareRoot",       "FormatText",
      "CopyText",      "AcquireSuite",    "ReleaseSuite", "UpdateControlUI",
  };
  const auto i = static_cast<int32_t>(s);
  return i >= 0 && i < ServiceCount ? Names[i] : "?";
}

Host* ThreadCurrentHost() noexcept { return ThreadHost; }

CurrentHostScope::CurrentHostScope(Host* host) noexcept : previous_(ThreadHost) {
  ThreadHost = host;
}
CurrentHostScope::~CurrentHostScope() { ThreadHost = previous_; }

Host::Host(int32_t threads)
    : pass_(std::make_shared<PixelPass>(threads)),
      shards_(std::make_unique<CallShard[]>(CallShardCount)) {
  in_.addParam = AddParamT;
  in_.openStringTable = OpenStringTableT;
  in_.getString = GetStringT;
  in_.closeStringTable = CloseStringTableT;
  in_.utilities = &utilities_;
  in_.effectRef = reinterpret_cast<kv::EffectRef>(this);
  in_.suiteBroker = &broker_;
  in_.downsampleXNum = 1;
  in_.downsampleXDen = 1;
  in_.downsampleYNum = 1;
  in_.downsampleYDen = 1;

  utilities_.sampleAt = WideSamplingAvailable() ? SampleAtT<true> : SampleAtT<false>;
  utilities_.copyBuffer = CopyBufferT;
  utilities_.clearBuffer = ClearBufferT;
  utilities_.forEachPixel = ForEachPixelT;
  utilities_.createBuffer = CreateBufferT;
  utilities_.releaseBuffer = ReleaseBufferT;
  utilities_.compositeRect = CompositeRectT;
  utilities_.allocHandle = AllocHandleT;
  utilities_.freeHandle = FreeHandleT;
  utilities_.squareRoot = SquareRootT;
  utilities_.formatText = FormatTextT;
  utilities_.copyText = CopyTextT;

  broker_.acquireSuite = AcquireSuiteT;
  broker_.releaseSuite = ReleaseSuiteT;
  paramUtils_.updateControlUi = UpdateControlUiT;
  AdoptServiceTables();
  std::memset(&afterInput_, CanaryByte, sizeof afterInput_);
  std::memset(&afterOutput_, CanaryByte, sizeof afterOutput_);
  SizeParams(0);
}

Host::~Host() = default;

// Returns an empty string on success, else the error text from Plugin::Open. On failure the
// plug-in loaded before, if any, and its entry point stay in place.
std::string Host::Load(const std::string& path) {
  std::string error;
  std::shared_ptr<const Plugin> plugin = Plugin::Open(path, &error);
  if (!plugin) return error;
  Load(std::move(plugin));
  return {};
}

// Replaces the plug-in and its entry point together, including an entry set by UseEntryPoint. A
// null plug-in clears the entry, after which Call reports a fault and returns 1.
void Host::Load(std::shared_ptr<const Plugin> plugin) {
  plugin_ = std::move(plugin);
  entry_ = plugin_ ? plugin_->Entry() : nullptr;
}

// Takes the present tables as the right ones. CheckRecords compares against these copies after
// each command and restores from them, so a deliberate change to a table needs this call before
// the next command.
void Host::AdoptServiceTables() {
  utilitiesBuilt_ = utilities_;
  brokerBuilt_ = broker_;
  paramUtilsBuilt_ = paramUtils_;
}

// Changes only the function that Call runs. plugin_ stays as it was, so RendersInOrder still reads
// the record of the loaded plug-in.
void Host::UseEntryPoint(kv::FilterMainFn entry) { entry_ = entry; }

// ---- fault injection and bookkeeping --------------------------------------------------------

void Host::FailAt(Service s, int64_t k, int32_t result, bool everyCallAfter) {
  // Counts from this moment, not from the total in Calls: with k = 3 the next two calls pass and
  // the third returns `result`. Arming a service again replaces its earlier failure.
  Failure& f = failures_[static_cast<size_t>(s)];
  f.result = result;
  f.sticky = everyCallAfter;
  // A k below 1 means the next call. The countdown is stored after the result and the sticky flag,
  // because EnterWatched acts on those two once it sees a positive countdown.
  f.countdown = k < 1 ? 1 : k;
  anyFailureArmed_ = true;
  // Takes DoSampleAt off its fast path, which tests only this flag and would otherwise pass by the
  // failure and the observer.
  attention_ = true;
}

void Host::Observe(Observer observer) {
  observer_ = std::move(observer);
  // Computed from both sources, so removing the observer with an empty function does not switch
  // off a failure that is still armed.
  attention_ = anyFailureArmed_.load() || static_cast<bool>(observer_);
}

// Adds up the service's counter over all shards. While other threads are still counting, the sum
// is a snapshot that may lack their latest calls; it is exact once they have finished.
int64_t Host::Calls(Service s) const {
  int64_t n = 0;
  for (int32_t i = 0; i < CallShardCount; ++i)
    n += shards_[i].calls[static_cast<size_t>(s)].load(std::memory_order_relaxed);
  return n;
}

// Inlined into every service: a call would make each one save its registers first.
[[gnu::always_inline]] inline void Host::CountCall(Service s) noexcept {
  const int32_t shard = ThisThreadShard();
  std::atomic<int64_t>& count = shards_[shard].calls[static_cast<size_t>(s)];
  if (shard != 0) {
    // A separate load and store loses nothing here, since the owning thread is the shard's only
    // writer. The counter is still atomic because Calls may read it from another thread at the
    // same time.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    count.fetch_add(1, std::memory_order_relaxed);
  }
}

// Returns true when this call must fail, with the injected result stored if `result` is given.
// Services that return a pointer or nothing pass null and choose their own failure value. The
// observer runs first, so it also sees the calls that are made to fail.
bool Host::EnterWatched(Service s, const void* subject, int32_t* result) noexcept {
  if (observer_) observer_(s, subject);
  if (!anyFailureArmed_.load(std::memory_order_relaxed)) return false;
  Failure& f = failures_[static_cast<size_t>(s)];
  int64_t c = f.countdown.load();
  while (c > 0) {
    // A countdown of 3 goes to 2 and then 1 on calls that pass; the call that finds 1 fails. It
    // then goes to 0, which disarms the failure, or stays at 1 when sticky, so that later calls
    // fail too.
    const int64_t next = (c == 1 && f.sticky) ? 1 : c - 1;
    // When another thread changed the countdown in between, the exchange fails and reloads c, and
    // the loop decides again with the new value. So two threads can't both use up the same step,
    // and a failure that is not sticky hits exactly one call.
    if (f.countdown.compare_exchange_weak(c, next)) {
      if (c == 1) {
        if (result) *result = f.result;
        return true;
      }
      return false;
    }
  }
  return false;
}

// Reports the mismatch itself. Services that add their own line for bad arguments therefore leave
// two faults for a wrong reference.
bool Host::CheckEffect(Service s, kv::EffectRef e) noexcept {
  if (e == in_.effectRef) return true;
  ReportFault(std::string(ServiceName(s)) + ": effect reference is not the one the host gave");
  return false;
}

// Returns a copy made under the lock, so the caller can walk it while worker threads go on
// reporting.
std::vector<std::string> Host::Faults() const {
  std::lock_guard<std::mutex> lock(faultsMutex_);
  return faults_;
}
void Host::ReportFault(const std::string& line) {
  // The services call this from noexcept functions, where an exception leaving it would end the
  // process. If memory runs out while the line is stored, the line is dropped.
  try {
    std::lock_guard<std::mutex> lock(faultsMutex_);
    faults_.push_back(line);
  } catch (...) {
  }
}

int32_t Host::LiveHandles() const {
  int32_t n = 0;
  // Freed slots stay in the list with live set to false, so the size of handles_ is not the number
  // of live handles.
  for (const auto& slot : handles_) n += slot->live ? 1 : 0;
  return n;
}

// Recognises the destination by address: only a pointer to the very start of HostOutput's message
// gets the large capacity, everything else is held to 32 bytes.
size_t Host::CapacityOf(const char* dest) const {
  return dest == out_.message ? static_cast<size_t>(kv::HostMessageCapacity) : OtherTextCapacity;
}

// ---- commands ------------------------------------------------------------------------------

int32_t Host::Call(int32_t command, kv::ParamRecord** params, kv::ImageBuffer* output) {
  // The only way into the effect. It makes this host current, runs the entry point and then
  // compares the host's state with what it was before. The faults it finds go to the fault list;
  // the effect's result is returned unchanged.
  if (entry_ == nullptr) {
    ReportFault("no plug-in loaded");
    return 1;
  }
  CurrentHostScope scope(this);
  // Any bit set here and missing afterwards was cleared by the effect: before 101, after 100 gives
  // 101 & ~100 = 001, which is reported. Newly set bits are not.
  const uint32_t flagsBefore = out_.flags;
  // Buffers may already be alive when the command starts, so the check afterwards looks for growth
  // and not for zero.
  const int32_t buffersBefore = images_.LiveCount();
  suitesOutstanding_ = 0;

  int32_t result = 0;
  {
    // The inner block ends RunningCommand as soon as the entry point returns, before the host's
    // own checks run.
    const RunningCommand running(command);
    result = entry_(command, &in_, &out_, params != nullptr ? params : Params(), output);
  }

  const std::string what = "command " + std::to_string(command) + ": ";
  CheckRecords(what);
  if ((flagsBefore & ~out_.flags) != 0) ReportFault(what + "output flags were cleared");
  if (suitesOutstanding_ > 0) ReportFault(what + "a suite was acquired and not released");
  if (images_.LiveCount() > buffersBefore)
    ReportFault(what + "a buffer was created and not released");
  suitesOutstanding_ = 0;
  return result;
}

// Lays out `count` records for the effect plus one guard record behind them: for 3, records 0 to 2
// get pointers and record 3 holds canary bytes. All earlier values are dropped; FillParams writes
// the control values again at the next command.
void Host::SizeParams(int32_t count) {
  params_.assign(static_cast<size_t>(count) + 1, kv::ParamRecord{});
  std::memset(&params_.back(), CanaryByte, sizeof params_.back());
  paramPointers_.resize(static_cast<size_t>(count));
  // Must follow the assign above, which may move the records and leave older pointers dangling.
  for (size_t i = 0; i < paramPointers_.size(); ++i) paramPointers_[i] = &params_[i];
}

// Reports each damaged guard and then repairs it, so the damage is put down to the command that
// caused it and not reported again after the next one.
void Host::CheckRecords(const std::string& what) {
  auto intact = [](const void* bytes, size_t size) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    return std::all_of(b, b + size, [](uint8_t v) { return v == CanaryByte; });
  };
  auto restore = [](void* bytes, size_t size) { std::memset(bytes, CanaryByte, size); };
  if (!intact(&afterInput_, sizeof afterInput_)) {
    ReportFault(what + "a write past the end of HostInput");
    restore(&afterInput_, sizeof afterInput_);
  }
  if (!intact(&afterOutput_, sizeof afterOutput_)) {
    ReportFault(what + "a write past the end of HostOutput");
    restore(&afterOutput_, sizeof afterOutput_);
  }
  if (!intact(&params_.back(), sizeof params_.back())) {
    ReportFault(what + "a write past the end of the parameter array");
    restore(&params_.back(), sizeof params_.back());
  }
  // Whole tables are compared byte by byte, and one difference restores all three. Without that,
  // the next command would call services through the altered pointers.
  if (std::memcmp(&utilities_, &utilitiesBuilt_, sizeof utilities_) != 0 ||
      std::memcmp(&broker_, &brokerBuilt_, sizeof broker_) != 0 ||
      std::memcmp(&paramUtils_, &paramUtilsBuilt_, sizeof paramUtils_) != 0) {
    ReportFault(what + "the host's service tables were overwritten");
    utilities_ = utilitiesBuilt_;
    broker_ = brokerBuilt_;
    paramUtils_ = paramUtilsBuilt_;
  }
}

// Runs before every command and rewrites the control records from the registry, so what the effect
// wrote into them during one command does not reach the next. Values that must last have to be in
// Control::current. Does nothing while there is no array.
void Host::FillParams(const kv::ImageBuffer* input) {
  if (paramPointers_.empty()) return;
  // Control positions start at 1. An entry without a control, possible when the effect states more
  // than it registered, is left untouched.
  for (int32_t i = 1; i < ParamCount(); ++i) {
    if (const Control* c = controls_.At(i)) params_[static_cast<size_t>(i)] = c->current;
  }
  if (input != nullptr) {
    // Resets the whole record first, so nothing from an earlier command remains around the new
    // layer.
    params_[kv::ParamInput] = kv::ParamRecord{};
    params_[kv::ParamInput].u.layer = *input;
  }
}

// A frame needs the parameter array, and there is none before the controls are defined.
int32_t Host::ControlsMissing(int32_t command) {
  ReportFault("command " + std::to_string(command) + ": the controls were never defined");
  return ErrBadArgument;
}

// Clears message and flag, so that whatever is found after a command was set by that command. It
// has to run before Call notes the flags, or the host's own clearing would be reported as the
// effect's.
void Host::PrepareMessage() {
  out_.message[0] = '\0';
  out_.flags &= ~kv::OutFlagShowMessage;
}

int32_t Host::Command(int32_t command, const kv::ImageBuffer* input, kv::ImageBuffer* output) {
  PrepareMessage();
  in_.globalData = out_.globalData;  // handed back with every later command
  FillParams(input);
  return Call(command, nullptr, output);
}

// The refresh is sent only after a successful start, and its result is then the one returned.
int32_t Host::Startup() {
  if (int32_t r = Command(kv::CmdStartup, nullptr, nullptr); r != kv::ErrNone) return r;
  return Command(kv::CmdRefreshControls, nullptr, nullptr);
}

// Starts from an empty registry and array, so defining twice does not register controls twice. The
// effect fills the registry through AddParam during the command. If the command fails, the array
// stays empty and PrepareFrame and Render refuse to run.
int32_t Host::DefineParams() {
  controls_.Clear();
  SizeParams(0);
  out_.paramCount = 0;
  const int32_t r = Command(kv::CmdDefineParams, nullptr, nullptr);
  if (r != kv::ErrNone) return r;
  // The array has room for every control registered and for every entry the effect counts, so
  // an effect whose count and registrations disagree still reads nothing past its end.
  const auto registered = static_cast<int32_t>(controls_.Controls().size());
  // The input layer counts as an entry: 5 registered controls call for a paramCount of 6. A
  // mismatch is reported but does not stop the set-up.
  if (out_.paramCount != registered + 1) {
    ReportFault("CmdDefineParams: paramCount " + std::to_string(out_.paramCount) + " for " +
                std::to_string(registered) + " registered controls and the input layer");
  }
  // With 5 controls, a stated 10 gives 10 entries, a stated 2 gives 6, and a stated 1000000 is cut
  // to 4096. The limit never cuts registered controls: 5000 of them still get 5001 entries.
  SizeParams(
      std::min(std::max(out_.paramCount, registered + 1), std::max(registered + 1, MaxParams)));
  return r;
}

// The effect hears of the change only when the value was accepted. The returned text is about
// parsing alone; the command's result is not part of it.
std::string Host::SetControl(const std::string& name, const std::string& value) {
  std::string error = controls_.Set(name, value);
  if (!error.empty()) return error;
  Command(kv::CmdParamChanged, nullptr, nullptr);
  return {};
}

int32_t Host::PrepareFrame(const kv::ImageBuffer& input, FrameLayout* layout) {
  if (Params() == nullptr) return ControlsMissing(kv::CmdPrepareFrame);
  // Preset to the input's size and a zero origin, so an effect that changes nothing gets an output
  // as large as its input.
  out_.width = input.width;
  out_.height = input.height;
  out_.originX = 0;
  out_.originY = 0;
  const int32_t r = Command(kv::CmdPrepareFrame, &input, nullptr);
  // Kept for Render, which hands the origin back to the effect. It is taken over whatever the
  // result was, so callers must look at r before they use the layout.
  layout_ = FrameLayout{out_.width, out_.height, out_.originX, out_.originY};
  if (layout != nullptr) *layout = layout_;
  return r;
}

// Uses the origin from the last PrepareFrame, so that call comes first for each new input size or
// control value.
int32_t Host::Render(const kv::ImageBuffer& input, kv::ImageBuffer& output) {
  if (Params() == nullptr) return ControlsMissing(kv::CmdRender);
  in_.outputOriginX = layout_.originX;
  in_.outputOriginY = layout_.originY;
  // Decided before the command from the current control values and read by DoForEachPixel. It is
  // reset afterwards so that passes run during other commands are not affected.
  passesInOrder_ = RendersInOrder();
  const int32_t r = Command(kv::CmdRender, &input, &output);
  passesInOrder_ = false;
  return r;
}

// An order chosen explicitly wins. Under Auto, one order-dependent setting that holds now is
// enough for raster order, so the answer can change with each SetControl.
bool Host::RendersInOrder() const {
  if (order_ != PixelOrder::Auto) return order_ == PixelOrder::Raster;
  // A library without a readable record is one kvhost knows nothing of.
  const Registration* record = plugin_ ? plugin_->Record() : nullptr;
  if (record == nullptr) return false;
  for (const ControlSetting& s : OrderDependentSettings(record->matchName)) {
    const Control* c = controls_.Find(s.control);
    if (c != nullptr && SettingHolds(c->current, s)) return true;
  }
  return false;
}

int32_t Host::About(std::string* text) {
  const int32_t r = Command(kv::CmdAbout, nullptr, nullptr);
  // The length is bounded by the field, because the effect may fill the message without leaving a
  // terminator.
  if (text != nullptr)
    *text = std::string(out_.message, ::strnlen(out_.message, sizeof out_.message));
  return r;
}

// The leak checks run whatever the effect returned, and end up as faults without changing the
// result.
int32_t Host::Shutdown() {
  const int32_t r = Command(kv::CmdShutdown, nullptr, nullptr);
  if (strings_.OpenCount() > 0) ReportFault("shut-down left a string table open");
  if (LiveHandles() > 0) ReportFault("shut-down left a host handle allocated");
  return r;
}

void Host::SetDownsample(int32_t xNum, uint32_t xDen, int32_t yNum, uint32_t yDen) {
  in_.downsampleXNum = xNum;
  in_.downsampleXDen = xDen;
  in_.downsampleYNum = yNum;
  in_.downsampleYDen = yDen;
}

// Services use pass_ without a lock, so call this only between commands.
void Host::SetThreads(int32_t threads) { pass_ = std::make_shared<PixelPass>(threads); }

// ---- services ------------------------------------------------------------------------------

int32_t Host::DoAddParam(kv::EffectRef e, int32_t index, const kv::ParamRecord* record) noexcept {
  int32_t fail = 0;
  if (Enter(Service::AddParam, record, &fail)) return fail;
  if (!CheckEffect(Service::AddParam, e) || record == nullptr) return 1;
  // A wrong index is only reported; the control is registered all the same.
  if (index != -1) ReportFault("AddParam: index " + std::to_string(index) + ", expected -1");
  try {
    // This runs inside a noexcept service called by the effect, so a failed allocation must become
    // a result code here instead of ending the process.
    return controls_.Add(*record);
  } catch (...) {
    return kv::ErrOutOfMemory;
  }
}

int32_t Host::DoOpenStringTable(void** variable, int32_t flags) noexcept {
  int32_t fail = 0;
  // Tested before the call is counted, because the path for an injected failure already writes
  // through the pointer.
  if (variable == nullptr) {
    ReportFault("OpenStringTable: null variable");
    return 1;
  }
  if (Enter(Service::OpenStringTable, variable, &fail)) {
    *variable = nullptr;
    return fail;
  }
  if (flags != kv::OpenStringTableFlags) ReportFault("OpenStringTable: unexpected flags");
  try {
    std::string error;
    // The variable works in both directions: it holds the descriptor on entry and the open table
    // on success. Every failure past the null check sets it to null, so the effect cannot take the
    // descriptor for an open table.
    StringTable* t =
        strings_.Open(static_cast<const kv::StringTableDescriptor*>(*variable), &error);
    if (t == nullptr) {
      ReportFault(error);
      *variable = nullptr;
      return 1;
    }
    *variable = t;
    return 0;
  } catch (...) {
    *variable = nullptr;
    return kv::ErrOutOfMemory;
  }
}

const char* Host::DoGetString(void* table, int32_t index, int32_t a, int32_t b) noexcept {
  // There is no result code to return, so an injected failure shows as a null text.
  if (Enter(Service::GetString, table, nullptr)) return nullptr;
  if (a != 0 || b != 0) ReportFault("GetString: the last two arguments are not 0");
  try {
    std::string error;
    const char* text = strings_.Get(table, index, &error);
    if (text == nullptr) ReportFault(error);
    return text;
  } catch (...) {
    return nullptr;
  }
}

int32_t Host::DoCloseStringTable(void** variable) noexcept {
  int32_t fail = 0;
  if (Enter(Service::CloseStringTable, variable, &fail)) return fail;
  if (variable == nullptr) {
    ReportFault("CloseStringTable: null variable");
    return 1;
  }
  try {
    std::string error = strings_.Close(*variable);
    if (!error.empty()) {
      ReportFault(error);
      return 1;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}

// The checks of DoSampleAt's fast path with the interior's bounds: together they also prove the
// buffer usable (2 x 2 pixels at least, memory, rows at least 4 * width bytes apart), so that
// nothing is tested twice. An integer position inside copies its pixel here.
[[gnu::always_inline]] inline bool Host::CountedInterior(kv::EffectRef e, kv::Fixed16 x,
                                                         kv::Fixed16 y, const kv::SamplingBlock* b,
                                                         kv::Pixel8* dest,
                                                         InteriorSample* s) noexcept {
  const int32_t shard = ThreadShardId;
  if (shard <= 0 || attention_.load(std::memory_order_relaxed) || e != in_.effectRef ||
      b == nullptr || dest == nullptr || b->source == nullptr) {
    return false;
  }
  const kv::ImageBuffer& source = *b->source;
  const int32_t px = x >> 16;  // floor: the shift is arithmetic
  const int32_t py = y >> 16;
  const int64_t rowBytes = source.rowBytes;
  const int64_t packed = 4 * int64_t{source.width};
  if (px < 0 || py < 0 || px + 1 >= source.width || py + 1 >= source.height ||
      source.data == nullptr || (rowBytes < packed && -rowBytes < packed)) {
    return false;
  }
  std::atomic<int64_t>& count = shards_[shard].calls[static_cast<size_t>(Service::SampleAt)];
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  s->top = source.data + rowBytes * py + 4 * int64_t{px};
  s->rowBytes = rowBytes;
  s->fx = static_cast<uint32_t>(x) & 0xFFFFu;
  s->fy = static_cast<uint32_t>(y) & 0xFFFFu;
  return true;
}

int32_t Host::DoSampleAt(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y,
                         const kv::SamplingBlock* block, kv::Pixel8* dest) noexcept {
  // Called for every lens pixel: the valid, unwatched call of a thread with its own shard
  // counts and jumps straight to the sample, with no call that would need registers saved;
  // everything else takes the full path.
  const int32_t shard = ThreadShardId;
  // Shard ids 0 and -1 both fail the first test. A thread's very first sample therefore takes the
  // full path, which can give it a shard, and the following ones can be counted here.
  if (shard > 0 && !attention_.load(std::memory_order_relaxed) && e == in_.effectRef &&
      block != nullptr && dest != nullptr && ValidImage(block->source)) [[likely]] {
    std::atomic<int64_t>& count = shards_[shard].calls[static_cast<size_t>(Service::SampleAt)];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return SampleBilinear(*block->source, x, y, dest);
  }
  return SampleAtChecked(e, x, y, block, dest);
}

// The full path does its own counting, so a sample is counted once whichever way it takes. It also
// repeats all the argument checks, since the caller may have come here for any of its conditions.
int32_t Host::SampleAtChecked(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y,
                              const kv::SamplingBlock* block, kv::Pixel8* dest) noexcept {
  int32_t fail = 0;
  if (Enter(Service::SampleAt, block, &fail)) return fail;
  if (!CheckEffect(Service::SampleAt, e) || block == nullptr || dest == nullptr ||
      !ValidImage(block->source)) {
    ReportFault("SampleAt: missing block, source or destination");
    return 1;
  }
  return SampleBilinear(*block->source, x, y, dest);
}

int32_t Host::DoCopyBuffer(kv::EffectRef e, const kv::ImageBuffer* src, kv::ImageBuffer* dst,
                           const kv::IntRect* srcRect, const kv::IntRect* dstRect) noexcept {
  int32_t fail = 0;
  if (Enter(Service::CopyBuffer, dst, &fail)) return fail;
  if (!CheckEffect(Service::CopyBuffer, e) || !ValidImage(src) || !ValidImage(dst)) {
    ReportFault("CopyBuffer: missing or invalid buffer");
    return 1;
  }
  return CopyImage(*src, *dst, srcRect, dstRect, pass_.get());
}

int32_t Host::DoClearBuffer(kv::EffectRef e, const kv::Pixel8* colour, const kv::IntRect* rect,
                            kv::ImageBuffer* dst) noexcept {
  int32_t fail = 0;
  if (Enter(Service::ClearBuffer, dst, &fail)) return fail;
  if (!CheckEffect(Service::ClearBuffer, e) || !ValidImage(dst)) {
    ReportFault("ClearBuffer: missing or invalid buffer");
    return 1;
  }
  return ClearImage(colour, rect, *dst, pass_.get());
}

// The two integers after the input record are ignored. A foreign input record is reported but the
// pass still runs; a missing function or an unusable destination stops it.
int32_t Host::DoForEachPixel(const kv::HostInput* in, int32_t, int32_t,
                             const kv::ImageBuffer* source, const kv::IntRect* area, void* user,
                             kv::PixelFn fn, kv::ImageBuffer* dst) noexcept {
  int32_t fail = 0;
  if (Enter(Service::ForEachPixel, dst, &fail)) return fail;
  if (in != &in_) ReportFault("ForEachPixel: not the host's input record");
  if (fn == nullptr || !ValidImage(dst)) {
    ReportFault("ForEachPixel: missing function or invalid destination");
    return 1;
  }
  return pass_->Run(source, area, user, fn, *dst, passesInOrder_);
}

int32_t Host::DoCreateBuffer(kv::EffectRef e, int32_t width, int32_t height, int32_t,
                             kv::ImageBuffer* out) noexcept {
  int32_t fail = 0;
  if (Enter(Service::CreateBuffer, out, &fail)) return fail;
  if (!CheckEffect(Service::CreateBuffer, e) || out == nullptr) return 1;
  return images_.Create(width, height, out, pass_.get());
}

int32_t Host::DoReleaseBuffer(kv::EffectRef e, kv::ImageBuffer* buffer) noexcept {
  int32_t fail = 0;
  if (Enter(Service::ReleaseBuffer, buffer, &fail)) return fail;
  if (!CheckEffect(Service::ReleaseBuffer, e) || buffer == nullptr) return 1;
  const int32_t r = images_.Release(buffer);
  if (r != 0) ReportFault("ReleaseBuffer: not a live buffer of this host");
  return r;
}

int32_t Host::DoCompositeRect(kv::EffectRef e, int32_t, int32_t, int32_t,
                              const kv::IntRect* srcRect, const kv::ImageBuffer* src,
                              const kv::CompositeMode* mode, const void*, int32_t destX,
                              int32_t destY, kv::ImageBuffer* dst) noexcept {
  int32_t fail = 0;
  if (Enter(Service::CompositeRect, dst, &fail)) return fail;
  if (!CheckEffect(Service::CompositeRect, e) || !ValidImage(src) || !ValidImage(dst) ||
      mode == nullptr) {
    ReportFault("CompositeRect: missing buffer or mode");
    return 1;
  }
  return CompositeImage(srcRect, *src, *mode, destX, destY, *dst, pass_.get());
}

// A handle is the address of the slot's `block` field, so the effect dereferences it once to get
// the memory, which starts zeroed. Size 0 gives null, as do an oversized request and a failed
// allocation.
kv::HostHandle Host::DoAllocHandle(uint64_t size) noexcept {
  if (Enter(Service::AllocHandle, nullptr, nullptr)) return nullptr;
  if (size == 0 || size > MaxHandleSize) return nullptr;
  try {
    auto slot = std::make_unique<HandleSlot>();
    slot->memory = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    slot->block = slot->memory.get();
    slot->live = true;
    // Slots are held by pointer, so their addresses, and with them the handles already given out,
    // stay valid when the list grows.
    handles_.push_back(std::move(slot));
    return &handles_.back()->block;
  } catch (...) {
    return nullptr;
  }
}

// Finds the slot by comparing addresses and never dereferences the handle, so a foreign or null
// one is only reported.
void Host::DoFreeHandle(kv::HostHandle handle) noexcept {
  if (Enter(Service::FreeHandle, handle, nullptr)) return;
  for (auto& slot : handles_) {
    if (&slot->block != handle) continue;
    if (!slot->live) {
      ReportFault("FreeHandle: handle freed twice");
      return;
    }
    // The slot itself stays in the list: a second free of the same handle is then recognised, and
    // its address cannot be given to a later handle.
    slot->live = false;
    slot->memory.reset();
    slot->block = nullptr;
    return;
  }
  ReportFault("FreeHandle: not a handle of this host");
}

double Host::DoSquareRoot(double value) noexcept {
  // The service has no result code, so an injected failure looks like the root of a negative
  // number: NaN.
  if (Enter(Service::SquareRoot, nullptr, nullptr)) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(value);
}

int32_t Host::DoFormatText(char* dest, const char* format, va_list args) noexcept {
  int32_t fail = 0;
  if (Enter(Service::FormatText, dest, &fail)) return fail;
  if (dest == nullptr || format == nullptr) {
    ReportFault("FormatText: null destination or format");
    return 1;
  }
  // The effect passes no size, so the limit comes from where dest points, as CapacityOf judges it.
  return FormatBounded(dest, CapacityOf(dest), format, args);
}

int32_t Host::DoCopyText(char* dest, const char* text) noexcept {
  int32_t fail = 0;
  if (Enter(Service::CopyText, dest, &fail)) return fail;
  if (dest == nullptr || text == nullptr) {
    ReportFault("CopyText: null destination or text");
    return 1;
  }
  return CopyBounded(dest, CapacityOf(dest), text);
}

int32_t Host::DoAcquireSuite(const char* name, int32_t version, const void** suite) noexcept {
  int32_t fail = 0;
  // Comes before the call is counted for the same reason as in OpenStringTable: an injected
  // failure stores null through this pointer.
  if (suite == nullptr) {
    ReportFault("AcquireSuite: null suite address");
    return 1;
  }
  if (Enter(Service::AcquireSuite, name, &fail)) {
    *suite = nullptr;
    return fail;
  }
  // There is one suite, matched by exact name and version. Anything else gives a null suite and an
  // error code but no fault, so an effect may probe for it.
  if (name == nullptr || std::strcmp(name, kv::ParamUtilsSuiteName) != 0 ||
      version != kv::ParamUtilsSuiteVersion) {
    *suite = nullptr;
    return kv::ErrSuiteFailure;
  }
  *suite = &paramUtils_;
  // Call starts this count at 0 and reports a fault if it is above 0 when the command returns, so
  // a suite has to be released within the command that acquired it.
  ++suitesOutstanding_;
  return 0;
}

int32_t Host::DoReleaseSuite(const char* name, int32_t version) noexcept {
  int32_t fail = 0;
  if (Enter(Service::ReleaseSuite, name, &fail)) return fail;
  if (name == nullptr || std::strcmp(name, kv::ParamUtilsSuiteName) != 0 ||
      version != kv::ParamUtilsSuiteVersion)
    return kv::ErrSuiteFailure;
  // Releasing a suite that was never handed out is tolerated: the effect releases on every
  // path, also after a failed acquire.
  if (suitesOutstanding_ > 0) --suitesOutstanding_;
  return 0;
}

int32_t Host::DoUpdateControlUi(kv::EffectRef e, int32_t position,
                                const kv::ParamRecord* record) noexcept {
  int32_t fail = 0;
  if (Enter(Service::UpdateControlUi, record, &fail)) return fail;
  if (!CheckEffect(Service::UpdateControlUi, e) || record == nullptr) return 1;
  // Before CmdDefineParams there is nothing to update; start-up's refresh lands here.
  if (controls_.Controls().empty()) return 0;
  // Keeps positions without a control away from UpdateUi and names them in a fault.
  if (controls_.At(position) == nullptr) {
    ReportFault("UpdateControlUI: no control at position " + std::to_string(position));
    return 1;
  }
  try {
    controls_.UpdateUi(position, *record);
  } catch (...) {
    return 1;
  }
  return 0;
}

// Loads, checks the registration record, starts and, if asked, defines the controls, stopping at
// the first failure with a line for the user; an empty string means success. `started` becomes
// true once start-up succeeded, so it can be true beside an error when only defining the controls
// failed.
std::string StartPlugin(Host& host, const std::string& path, bool defineParams, bool* started) {
  *started = false;
  if (std::string e = host.Load(path); !e.empty()) return e;
  if (host.LoadedPlugin()->Record() == nullptr) return host.LoadedPlugin()->RecordError();
  if (int32_t r = host.Startup(); r != kv::ErrNone) {
    std::string line = path + ": start-up failed with result " + std::to_string(r);
    // The flag is cleared before each command, so a message found here belongs to the command that
    // failed.
    if (host.Output().flags & kv::OutFlagShowMessage)
      line += ": " + std::string(host.Output().message);
    return line;
  }
  *started = true;
  if (defineParams) {
    if (int32_t r = host.DefineParams(); r != kv::ErrNone)
      return path + ": defining the controls failed with result " + std::to_string(r);
  }
  return {};
}

}  // namespace kvhost
