// The validator behind kvhost validate. It sits between the plug-in and the host's services
// (its own service tables wrap the host's), records every call and result, makes a chosen call
// fail, and after each command checks what the plug-in did against what it may do. The host's
// services themselves are never changed here; only the tables the plug-in is handed.
#include "kvhost/core/validate.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "controls/effect_strings.h"
#include "host/records.h"
#include "host/services.h"
#include "host/suites.h"
#include "kvhost/core/guarded_image.h"
#include "kvhost/core/host.h"
#include "render/param_layout.h"

namespace kvhost {
namespace {

// ---- random numbers that are the same on every build ------------------------------------------

class Random {
 public:
  // Two generators with the same seed give the same stream, so a whole case can be replayed from
  // one number. An extra or missing draw shifts everything drawn after it.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {  // splitmix64
    // The arithmetic is unsigned 64-bit, where wrapping is defined, so the stream does not depend
    // on the build.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 or less it returns 0 without drawing, which avoids a division by
  // zero and leaves the state where it was.
  int32_t Below(int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(Next() % static_cast<uint64_t>(n));
  }
  // Both ends are included: Between(-1, 2) adds Below(4), that is 0 to 3, to -1. The span hi - lo
  // + 1 is formed in 32 bits and has to fit there.
  int32_t Between(int32_t lo, int32_t hi) { return lo + Below(hi - lo + 1); }
  // Below(100) gives 0 to 99, so 0 percent is never true and 100 percent always is. One number is
  // drawn either way.
  bool Chance(int32_t percent) { return Below(100) < percent; }
  // N is deduced from the array, so a list can grow without a count to keep in step. A value
  // listed twice is twice as likely to be picked.
  template <typename T, size_t N>
  T Pick(const T (&v)[N]) {
    return v[Below(static_cast<int32_t>(N))];
  }

 private:
  uint64_t state_;
};

// Derives an own seed for item i of a run. A sequence therefore depends on the run's seed and its
// index alone, and can be replayed without running the sequences before it.
uint64_t MixSeed(uint64_t seed, uint64_t i) {
  Random r(seed * 0x100000001B3ull + i);
  return r.Next();
}

// ---- the recorder between plug-in and host ----------------------------------------------------

struct CallRecord {
  Service service;
  // 0 stands for success. Services that answer with a pointer have no code of their own, so their
  // wrappers store 1 when the pointer is null.
  int32_t result;
  const void* subject;
};

// Describes the one call to fail within a command. A default-constructed Injection is inactive, so
// passing Injection{} means that the command runs undisturbed.
struct Injection {
  bool active = false;
  Service service = Service::AddParam;
  // Counted from 1, because Inject compares it with the counter after adding the current call.
  int64_t k = 0;  // the k-th call within the command
  int32_t result = 0;
};

// Holds state of three lifetimes: the host's own entries, saved when an Instance is built; the
// record of the running command, reset by BeginCommand; and the handles and tables that live
// across commands, which BeginCommand must leave alone because CheckEnd judges them at the end of
// a sequence.
struct Recorder {
  kv::HostUtilities hostUtilities{};
  kv::SuiteBroker hostBroker{};
  kv::AddParamFn hostAddParam = nullptr;
  kv::OpenStringTableFn hostOpen = nullptr;
  kv::GetStringFn hostGet = nullptr;
  kv::CloseStringTableFn hostClose = nullptr;
  // Not known at construction. AcquireSuiteW fills it from the suite the host's broker returns.
  kv::UpdateControlUiFn hostUpdate = nullptr;
  kv::ParamUtilsSuite suite{};  // handed out in place of the host's

  // Per command.
  Injection injection;
  // Atomic, like the counters below, because services can be called from the threads that render
  // rows.
  std::atomic<bool> injectionHit{false};
  std::array<std::atomic<int64_t>, ServiceCount> counts{};
  std::atomic<int32_t> firstSampleFailure{0};
  std::mutex mutex;
  std::vector<CallRecord> calls;
  std::vector<std::string> problems;
  // AddParamW stores the record before it decides whether the call fails, so a record whose
  // registration was refused is in here too.
  std::vector<kv::ParamRecord> added;  // records seen by AddParam
  const kv::HostInput* input = nullptr;
  const kv::ImageBuffer* output = nullptr;
  // Null when the command has no backed input layer; KnownImage then accepts no buffer as the
  // input.
  const uint8_t* inputData = nullptr;
  // Keyed by the pixel pointer, not by the address of the ImageBuffer, so a buffer is still
  // recognised when the plug-in passes a copy of its record.
  std::set<const uint8_t*> temps;  // data of buffers created and not yet released
  const void* acquiredSuite = nullptr;
  int32_t releases = 0;

  // Across a sequence.
  std::set<kv::HostHandle> liveHandles;
  std::set<void*> openTables;
  std::set<kv::HostHandle> skippedFrees;  // FreeHandle made to fail: the block stays

  // Must run before Active is set. No wrapper can be running at that point, so the lists are
  // cleared without taking the mutex.
  void BeginCommand(const Injection& inj, const kv::HostInput* in, const kv::ImageBuffer* out,
                    const uint8_t* inData) {
    injection = inj;
    injectionHit = false;
    for (auto& c : counts) c = 0;
    firstSampleFailure = 0;
    calls.clear();
    problems.clear();
    added.clear();
    input = in;
    output = out;
    inputData = inData;
    // Buffers left over from the previous command were already reported by Run. Forgetting them
    // here keeps the report to one command, and a release that comes in a later command is treated
    // as a release of an unknown buffer.
    temps.clear();
    acquiredSuite = nullptr;
    releases = 0;
  }

  // Counts the call; true when it is the one to fail.
  bool Inject(Service s, int32_t* result) {
    // The atomic increment hands every caller its own number. Even when several threads sample at
    // once, one call at most gets n equal to k. Counting comes before the test, so failed calls
    // are counted as well.
    const int64_t n = ++counts[static_cast<size_t>(s)];
    if (!injection.active || injection.service != s || n != injection.k) return false;
    injectionHit = true;
    // Null is passed by the wrappers whose service has no result code to replace, such as
    // GetString or AllocHandle.
    if (result) *result = injection.result;
    return true;
  }
  // Calls are listed in the order they finish, since the wrappers log after the host has answered.
  // Takes the mutex, which is not recursive, so the caller must not hold it.
  void Log(Service s, int32_t result, const void* subject) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({s, result, subject});
  }
  void Problem(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    // Eight lines per command are kept, since a wrong argument in a per-pixel call would otherwise
    // repeat the same line thousands of times.
    if (problems.size() < 8) problems.push_back(line);
  }
  // Answers whether the pixels belong to the output, to a temporary buffer of this command or, if
  // allowed, to the input. Wrappers pass false for destinations, because the input may be read but
  // not written. Takes the mutex for the last test, so it must not be called with the mutex held.
  bool KnownImage(const kv::ImageBuffer* b, bool allowInput) {
    if (b == nullptr) return false;
    if (output != nullptr && b->data == output->data) return true;
    if (allowInput && inputData != nullptr && b->data == inputData) return true;
    std::lock_guard<std::mutex> lock(mutex);
    return temps.count(b->data) != 0;
  }
};

// Points at the recorder of the command in progress. The wrappers are plain functions without a
// context argument, so this is how they find their Instance.
std::atomic<Recorder*> Active{nullptr};
// Dereferences without a test: a wrapper may run only between the two Active.store calls in
// Instance::Run.
Recorder& R() { return *Active.load(std::memory_order_relaxed); }

// Wrappers: count, maybe fail, forward to the host, record.
int32_t AddParamW(kv::EffectRef e, int32_t index, const kv::ParamRecord* record) noexcept {
  // The pattern shared by the wrappers: fetch the recorder, let Inject count the call and perhaps
  // replace its result, otherwise forward to the saved host entry, then record what the plug-in is
  // told. They are noexcept because the plug-in calls them through plain function pointers.
  Recorder& r = R();
  if (record != nullptr) {
    try {
      // The lock ends with the try block. It has to be released before Log below, which takes the
      // same mutex.
      std::lock_guard<std::mutex> lock(r.mutex);
      r.added.push_back(*record);
    } catch (...) {
    }
  }
  int32_t result = 0;
  if (!r.Inject(Service::AddParam, &result)) result = r.hostAddParam(e, index, record);
  r.Log(Service::AddParam, result, record);
  return result;
}
int32_t OpenStringTableW(void** variable, int32_t flags) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // On an injected failure the host is not asked, so no table comes into being. The variable is
  // set to null so that the plug-in does not see a leftover handle.
  if (r.Inject(Service::OpenStringTable, &result)) {
    if (variable) *variable = nullptr;
  } else {
    result = r.hostOpen(variable, flags);
    // A handle is remembered only after a successful open. GetStringW and CloseStringTableW check
    // against this set, and CheckEnd counts what is left in it.
    if (result == 0 && variable) r.openTables.insert(*variable);
  }
  r.Log(Service::OpenStringTable, result, variable);
  return result;
}
const char* GetStringW(void* table, int32_t index, int32_t a, int32_t b) noexcept {
  Recorder& r = R();
  if (r.Inject(Service::GetString, nullptr)) {
    // The service reports failure by a null text, so 1 is logged in place of a code.
    r.Log(Service::GetString, 1, table);
    return nullptr;
  }
  // The call is still forwarded after the complaint, so the host answers just as it would without
  // the validator.
  if (r.openTables.count(table) == 0) r.Problem("GetString: the table handle is not an open table");
  const char* text = r.hostGet(table, index, a, b);
  r.Log(Service::GetString, text ? 0 : 1, table);
  return text;
}
int32_t CloseStringTableW(void** variable) noexcept {
  Recorder& r = R();
  int32_t fail = 0;
  const bool injected = r.Inject(Service::CloseStringTable, &fail);
  // The handle is looked up before the host gets the variable's address, since the host's close
  // may change what the variable holds. A second close of the same handle no longer finds it in
  // the set.
  if (variable == nullptr || r.openTables.count(*variable) == 0) {
    r.Problem("CloseStringTable: not an open table (closed twice?)");
  } else {
    r.openTables.erase(*variable);
  }
  // A failing close still closes: the plug-in ignores the result, and the table must not linger.
  int32_t result = r.hostClose(variable);
  if (injected) result = fail;
  r.Log(Service::CloseStringTable, result, variable);
  return result;
}
int32_t SampleAtW(kv::EffectRef e, kv::Fixed16 x, kv::Fixed16 y, const kv::SamplingBlock* block,
                  kv::Pixel8* dest) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // Samples are counted but not logged, because a log entry per sample would swamp the call list.
  // A failing sample therefore shows up in the render check through the result of the service that
  // ran the pixel loop.
  if (!r.Inject(Service::SampleAt, &result)) {
    if (block == nullptr || block->source == nullptr || block->source->data != r.inputData)
      r.Problem("SampleAt: the sampling block's source is not the input layer");
    result = r.hostUtilities.sampleAt(e, x, y, block, dest);
  }
  if (result != 0) {
    int32_t expected = 0;
    r.firstSampleFailure.compare_exchange_strong(expected, result);
  }
  return result;
}
int32_t CopyBufferW(kv::EffectRef e, const kv::ImageBuffer* s, kv::ImageBuffer* d,
                    const kv::IntRect* sr, const kv::IntRect* dr) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // The arguments are checked before the injection is decided, so a wrong buffer is reported even
  // in a call that is made to fail. The source may be the input layer, the destination may not.
  if (!r.KnownImage(s, true) || !r.KnownImage(d, false))
    r.Problem("CopyBuffer: a buffer that is neither the input, the output nor a temporary one");
  if (!r.Inject(Service::CopyBuffer, &result)) result = r.hostUtilities.copyBuffer(e, s, d, sr, dr);
  r.Log(Service::CopyBuffer, result, d);
  return result;
}
int32_t ClearBufferW(kv::EffectRef e, const kv::Pixel8* c, const kv::IntRect* rect,
                     kv::ImageBuffer* d) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  if (!r.KnownImage(d, false)) r.Problem("ClearBuffer: not the output or a temporary buffer");
  if (!r.Inject(Service::ClearBuffer, &result)) result = r.hostUtilities.clearBuffer(e, c, rect, d);
  r.Log(Service::ClearBuffer, result, d);
  return result;
}
int32_t ForEachPixelW(const kv::HostInput* in, int32_t p0, int32_t p1, const kv::ImageBuffer* s,
                      const kv::IntRect* a, void* u, kv::PixelFn fn, kv::ImageBuffer* d) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // Compared by address: the plug-in has to pass on the very HostInput it was handed, not a copy.
  if (in != r.input) r.Problem("ForEachPixel: not the HostInput of the call");
  if (!r.KnownImage(d, false)) r.Problem("ForEachPixel: not the output or a temporary buffer");
  // The progress range is expected to end at the number of rows of the destination, for example 12
  // for an image 12 rows high.
  if (d != nullptr && p1 != d->height) r.Problem("ForEachPixel: progress end is not the height");
  (void)p0;
  if (!r.Inject(Service::ForEachPixel, &result))
    result = r.hostUtilities.forEachPixel(in, p0, p1, s, a, u, fn, d);
  r.Log(Service::ForEachPixel, result, d);
  return result;
}
int32_t CreateBufferW(kv::EffectRef e, int32_t w, int32_t h, int32_t f,
                      kv::ImageBuffer* o) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // A failed or injected creation adds nothing to temps, so the plug-in owes no release for it.
  if (!r.Inject(Service::CreateBuffer, &result)) {
    result = r.hostUtilities.createBuffer(e, w, h, f, o);
    if (result == 0 && o != nullptr) {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.temps.insert(o->data);
    }
  }
  r.Log(Service::CreateBuffer, result, o);
  return result;
}
int32_t ReleaseBufferW(kv::EffectRef e, kv::ImageBuffer* b) noexcept {
  Recorder& r = R();
  int32_t fail = 0;
  const bool injected = r.Inject(Service::ReleaseBuffer, &fail);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // The erase is test and removal in one step: the first release takes the pixel pointer out, a
    // second one finds nothing and is reported.
    if (b == nullptr || r.temps.erase(b->data) == 0)
      r.problems.push_back(
          "ReleaseBuffer: not a buffer created in this command (or released twice)");
    ++r.releases;
  }
  // Disposed also when the result is made to fail, so only the result differs.
  int32_t result = r.hostUtilities.releaseBuffer(e, b);
  // Only the code the plug-in sees is replaced. The buffer is gone from temps and from the host,
  // so a plug-in that tried to release it again would be reported.
  if (injected) result = fail;
  r.Log(Service::ReleaseBuffer, result, b);
  return result;
}
int32_t CompositeRectW(kv::EffectRef e, int32_t q, int32_t f, int32_t fld, const kv::IntRect* sr,
                       const kv::ImageBuffer* s, const kv::CompositeMode* m, const void* mask,
                       int32_t dx, int32_t dy, kv::ImageBuffer* d) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  if (!r.KnownImage(s, true) || !r.KnownImage(d, false))
    r.Problem("CompositeRect: a buffer that is neither the input, the output nor a temporary one");
  // As in CopyBufferW, the buffers have been checked by now. A call made to fail leaves the
  // destination untouched because the host is not reached.
  if (!r.Inject(Service::CompositeRect, &result))
    result = r.hostUtilities.compositeRect(e, q, f, fld, sr, s, m, mask, dx, dy, d);
  r.Log(Service::CompositeRect, result, d);
  return result;
}
kv::HostHandle AllocHandleW(uint64_t size) noexcept {
  Recorder& r = R();
  kv::HostHandle h = nullptr;
  // Failure is told by a null handle, so the injected code has no place here and Inject gets a
  // null pointer. Start-up is expected to turn the null into ErrOutOfMemory.
  if (!r.Inject(Service::AllocHandle, nullptr)) h = r.hostUtilities.allocHandle(size);
  // Every handle given out is entered here and taken out by FreeHandleW; what remains is what
  // CheckEnd compares.
  if (h != nullptr) r.liveHandles.insert(h);
  r.Log(Service::AllocHandle, h ? 0 : 1, h);
  return h;
}
void FreeHandleW(kv::HostHandle h) noexcept {
  Recorder& r = R();
  // The handle leaves the live set even when the free is then skipped. The plug-in has done its
  // part, and CheckEnd must not blame it for a block the validator kept.
  if (r.liveHandles.erase(h) == 0) r.Problem("FreeHandle: not a live handle (freed twice?)");
  if (r.Inject(Service::FreeHandle, nullptr)) {
    r.skippedFrees.insert(h);
  } else {
    r.hostUtilities.freeHandle(h);
  }
  r.Log(Service::FreeHandle, 0, h);
}
double SquareRootW(double v) noexcept {
  Recorder& r = R();
  // There is no error code in this signature, so failure is played by a NaN that the caller has to
  // cope with. Like SampleAt, the call is counted but not logged.
  if (r.Inject(Service::SquareRoot, nullptr)) return std::numeric_limits<double>::quiet_NaN();
  return r.hostUtilities.squareRoot(v);
}
int32_t FormatTextW(char* dest, const char* format, ...) noexcept {
  Recorder& r = R();
  // Starts as failure, and is replaced either by Inject or by the host's answer.
  int32_t result = 1;
  if (!r.Inject(Service::FormatText, &result)) {
    // A variadic call cannot be passed on through the saved function pointer. The arguments are
    // packed into a va_list and given to the current Host's own formatter instead.
    va_list args;
    va_start(args, format);
    result = Host::Current()->DoFormatText(dest, format, args);
    va_end(args);
  }
  r.Log(Service::FormatText, result, dest);
  return result;
}
int32_t CopyTextW(char* dest, const char* text) noexcept {
  Recorder& r = R();
  int32_t result = 1;
  // A call made to fail writes nothing, so dest keeps the bytes it had.
  if (!r.Inject(Service::CopyText, &result)) result = r.hostUtilities.copyText(dest, text);
  r.Log(Service::CopyText, result, dest);
  return result;
}
int32_t UpdateControlUiW(kv::EffectRef e, int32_t position, const kv::ParamRecord* rec) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // The plug-in reaches this function through r.suite, which AcquireSuiteW hands out after it has
  // filled hostUpdate, so the pointer is set by then.
  if (!r.Inject(Service::UpdateControlUi, &result)) result = r.hostUpdate(e, position, rec);
  r.Log(Service::UpdateControlUi, result, rec);
  return result;
}
int32_t AcquireSuiteW(const char* name, int32_t version, const void** suite) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  if (r.Inject(Service::AcquireSuite, &result)) {
    // A caller that looks at the pointer instead of the result also sees the failure.
    if (suite) *suite = nullptr;
  } else {
    result = r.hostBroker.acquireSuite(name, version, suite);
    if (suite != nullptr && *suite != nullptr) {
      // The host's function is saved before the pointer is replaced by the wrapper's suite. Name
      // and version are not looked at here: whatever the broker returns is taken as a
      // ParamUtilsSuite.
      r.hostUpdate = static_cast<const kv::ParamUtilsSuite*>(*suite)->updateControlUi;
      *suite = &r.suite;
      // Stays null when acquiring failed. The check of commands 13 and 14 uses this to tell a
      // failed acquire from a successful one.
      r.acquiredSuite = &r.suite;
    }
  }
  r.Log(Service::AcquireSuite, result, suite ? *suite : nullptr);
  return result;
}
int32_t ReleaseSuiteW(const char* name, int32_t version) noexcept {
  Recorder& r = R();
  int32_t fail = 0;
  const bool injected = r.Inject(Service::ReleaseSuite, &fail);
  // The host's release runs even when failure is injected, so its acquire stays matched and only
  // the reported result differs.
  int32_t result = r.hostBroker.releaseSuite(name, version);
  if (injected) result = fail;
  r.Log(Service::ReleaseSuite, result, name);
  return result;
}

// ---- what one case feeds the plug-in --------------------------------------------------------

struct Values {
  // One set of control values. The popup values count from 1, while resize is a checkbox with 0
  // for off.
  int32_t shape = 1, link = 1, scaling = 1, blend = 2, resize = 0;
  // Fixed16 carries 16 fraction bits, so 150 << 16 means 150.0. The default centre 8, 6 is the
  // middle of the default 16 x 12 Layer.
  kv::Fixed16 cx = 8 << 16, cy = 6 << 16, mag = 150 << 16, size = 5 << 16, feather = 0,
              opacity = 100 << 16;
};

struct Layer {
  int32_t width = 16, height = 12, pad = 0;
  bool backed = true;  // false: dimensions only, for PrepareFrame
  // The same seed and size give the same pixels, so a sweep can repeat a frame with one call
  // failing and nothing else changed.
  uint64_t contentSeed = 1;
};

struct Ratios {
  int32_t xNum = 1, yNum = 1;
  uint32_t xDen = 1, yDen = 1;
};

// 1048576 pixels, so 1024 x 1024 is still rendered. Frame stops after PrepareFrame when the stated
// output is larger, which bounds memory and time.
constexpr int64_t MaxRenderPixels = 1 << 20;
// The largest width or height accepted from PrepareFrame when the plug-in chose a size other than
// the input's. RandomLayer draws sizes just below, at and above it.
constexpr int32_t MaxDimension = 29999;

std::string Hex(uint64_t v) {
  // The longest text is "0x" with 16 digits and the terminator, 19 bytes.
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Prints the fixed-point values as raw bits, so that a reported case can be entered again without
// rounding. The cast to uint32_t comes first: -1 gives 0xFFFFFFFF rather than a 64-bit number
// extended by its sign.
std::string Describe(const Values& v) {
  char b[320];
  std::snprintf(b, sizeof b,
                "Shape=%d Center=(%s,%s) Magnification=%s Link=%d Size=%s Feather=%s Opacity=%s "
                "Scaling=%d BlendingMode=%d ResizeLayer=%d",
                v.shape, Hex(static_cast<uint32_t>(v.cx)).c_str(),
                Hex(static_cast<uint32_t>(v.cy)).c_str(), Hex(static_cast<uint32_t>(v.mag)).c_str(),
                v.link, Hex(static_cast<uint32_t>(v.size)).c_str(),
                Hex(static_cast<uint32_t>(v.feather)).c_str(),
                Hex(static_cast<uint32_t>(v.opacity)).c_str(), v.scaling, v.blend, v.resize);
  return b;
}

void FillParams(kv::ParamRecord (&records)[vizorel::ParamCount], const Values& v,
                const kv::ImageBuffer& layer) {
  // Run compares these records byte by byte after the call. Clearing the whole array first gives
  // the bytes that no assignment below touches a known value.
  std::memset(records, 0, sizeof records);
  auto popup = [&](int32_t at, int32_t id, int32_t value) {
    records[at].id = id;
    records[at].kind = kv::KindPopup;
    records[at].u.popup.value = value;
  };
  auto slider = [&](int32_t at, int32_t id, kv::Fixed16 value) {
    records[at].id = id;
    records[at].kind = kv::KindFixedSlider;
    records[at].u.slider.value = value;
  };
  // The input layer travels as a parameter record too. It holds a copy of the buffer's
  // description, while the pixels stay with the GuardedImage.
  records[kv::ParamInput].u.layer = layer;
  popup(vizorel::ParamShape, 10, v.shape);
  records[vizorel::ParamCenter].id = 1;
  records[vizorel::ParamCenter].kind = kv::KindPoint;
  records[vizorel::ParamCenter].u.point.x = v.cx;
  records[vizorel::ParamCenter].u.point.y = v.cy;
  slider(vizorel::ParamMagnification, 3, v.mag);
  popup(vizorel::ParamLink, 11, v.link);
  slider(vizorel::ParamSize, 2, v.size);
  slider(vizorel::ParamFeather, 4, v.feather);
  slider(vizorel::ParamOpacity, 5, v.opacity);
  popup(vizorel::ParamScaling, 8, v.scaling);
  popup(vizorel::ParamBlendingMode, 12, v.blend);
  records[vizorel::ParamResizeLayer].id = 9;
  records[vizorel::ParamResizeLayer].kind = kv::KindCheckbox;
  records[vizorel::ParamResizeLayer].u.checkbox.value = v.resize;
}

void FillContent(GuardedImage& image, uint64_t seed) {
  Random r(seed);
  kv::ImageBuffer& b = image.Buffer();
  // One style per image: 0 leaves random colour and alpha, 1 makes the image opaque, 2 fills it
  // with one flat pixel, and 3 sets alpha to 0 on every third diagonal.
  const int32_t style = r.Below(4);
  for (int32_t y = 0; y < b.height; ++y) {
    // Rows are found by rowBytes, not by width, because the image may have padding after each row.
    // The product is formed in 64 bits.
    auto* row = reinterpret_cast<kv::Pixel8*>(b.data + int64_t{b.rowBytes} * y);
    for (int32_t x = 0; x < b.width; ++x) {
      // Drawn for each pixel whatever the style; four bytes of the number become the four bytes of
      // the pixel.
      const uint64_t n = r.Next();
      kv::Pixel8 p{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
      if (style == 1) p.alpha = 255;
      if (style == 2) p = kv::Pixel8{200, 10, 120, 250};
      if (style == 3 && (x + y) % 3 == 0) p.alpha = 0;
      row[x] = p;
    }
  }
}

// Fields of HostOutput a command may write, besides flags and message.
enum OutField : uint32_t { OutVersion = 1, OutGlobal = 2, OutParamCount = 4, OutLayout = 8 };

// Taken by memcpy right before the call, so padding bytes are copied as well and a later memcmp
// reports real writes only.
struct Snapshot {
  kv::HostInput in;
  kv::HostOutput out;
  kv::ParamRecord params[vizorel::ParamCount];
};

const char* CommandName(int32_t c) {
  switch (c) {
    case kv::CmdAbout: return "CmdAbout";
    case kv::CmdStartup: return "CmdStartup";
    case kv::CmdShutdown: return "CmdShutdown";
    case kv::CmdDefineParams: return "CmdDefineParams";
    case kv::CmdPrepareFrame: return "CmdPrepareFrame";
    case kv::CmdRender: return "CmdRender";
    case kv::CmdParamChanged: return "CmdParamChanged";
    case kv::CmdRefreshControls: return "CmdRefreshControls";
    // Sequences also send codes the plug-in does not know; they share this one name in reports.
    default: return "an unanswered command";
  }
}

// The flags values DefineParams registers, in order; a name written past its 32 bytes would
// show here first.
constexpr int32_t RegisteredFlags[10] = {0, 0, 0, 64, 0, 32, 32, 0, 0, 0};

// ---- one plug-in instance inside one host, driven command by command ------------------------

class Instance {
 public:
  Instance(const std::string& plugin, int32_t threads, std::string* error)
      : threads(threads), host_(threads) {
    *error = host_.Load(plugin);
    // After a failed load no wrapper is installed and the instance must not be run; the callers
    // test *error and drop it.
    if (!error->empty()) return;
    // The host's entries have to be saved before they are replaced below. Saved afterwards, each
    // wrapper would forward to itself without end.
    rec_.hostUtilities = host_.Utilities();
    rec_.hostBroker = host_.Broker();
    kv::HostInput& in = host_.Input();
    rec_.hostAddParam = in.addParam;
    rec_.hostOpen = in.openStringTable;
    rec_.hostGet = in.getString;
    rec_.hostClose = in.closeStringTable;
    rec_.suite.updateControlUi = UpdateControlUiW;
    // From here on the plug-in sees the wrappers, as HostInput and the service tables are what it
    // is handed.
    in.addParam = AddParamW;
    in.openStringTable = OpenStringTableW;
    in.getString = GetStringW;
    in.closeStringTable = CloseStringTableW;
    kv::HostUtilities& u = host_.Utilities();
    u.sampleAt = SampleAtW;
    u.copyBuffer = CopyBufferW;
    u.clearBuffer = ClearBufferW;
    u.forEachPixel = ForEachPixelW;
    u.createBuffer = CreateBufferW;
    u.releaseBuffer = ReleaseBufferW;
    u.compositeRect = CompositeRectW;
    u.allocHandle = AllocHandleW;
    u.freeHandle = FreeHandleW;
    u.squareRoot = SquareRootW;
    u.formatText = FormatTextW;
    u.copyText = CopyTextW;
    host_.Broker().acquireSuite = AcquireSuiteW;
    host_.Broker().releaseSuite = ReleaseSuiteW;
    // Taken after the wrappers are in place. Run compares the live tables with these copies after
    // every command to detect a write into them.
    tables_ = host_.Utilities();
    broker_ = host_.Broker();
  }

  Host& host() { return host_; }
  Recorder& recorder() { return rec_; }
  std::vector<std::string>& problems() { return problems_; }
  const int32_t threads;
  int64_t commands = 0;
  // Null unless the caller wants the numbers. The map belongs to the caller and has to outlive the
  // instance's commands.
  std::map<std::string, int64_t>* siteCounts = nullptr;  // (command, service) -> most calls seen

  // One command with every check. `output` may be null (commands that take none).
  int32_t Run(int32_t command, const Values& v, GuardedImage* input, const Layer& layer,
              GuardedImage* output, const Injection& injection, const std::string& context) {
    // Without a GuardedImage the layer has dimensions but a null data pointer. That is how
    // commands that need no pixels are run, and PrepareFrame for sizes too large to allocate.
    kv::ImageBuffer layerRecord{};
    if (input != nullptr) {
      layerRecord = input->Buffer();
    } else {
      layerRecord.width = layer.width;
      layerRecord.height = layer.height;
      // Four bytes per pixel without padding. The largest width RandomLayer draws is INT32_MAX /
      // 4, so the product still fits 32 bits.
      layerRecord.rowBytes = 4 * layer.width;
    }
    FillParams(params_, v, layerRecord);
    for (int32_t i = 0; i < vizorel::ParamCount; ++i) pointers_[i] = &params_[i];
    kv::HostInput& in = host_.Input();
    kv::HostOutput& out = host_.Output();
    // Carries the handle the plug-in stored in its output over to the input of the next command.
    in.globalData = out.globalData;
    // As a host does before each command: the flags it reads back start clear.
    out.flags &= ~(kv::OutFlagShowMessage | kv::OutFlagControlUiChanged);
    // Registration starts from an empty set, so repeating DefineParams does not pile up controls,
    // and the count below says whether this registration was complete.
    if (command == kv::CmdDefineParams) host_.Controls().Clear();
    // A known pattern makes a written message visible by comparison. The zero in the last byte
    // keeps the buffer terminated for a command that writes nothing, so a missing terminator is
    // the plug-in's doing.
    std::memset(out.message, 0x5A, sizeof out.message);
    out.message[sizeof out.message - 1] = '\0';

    Snapshot before;
    std::memcpy(&before.in, &in, sizeof in);
    std::memcpy(&before.out, &out, sizeof out);
    std::memcpy(before.params, params_, sizeof params_);
    const uint64_t inputSum = input ? input->PixelChecksum() : 0;
    // The host's fault list grows over the life of the instance. Remembering its length lets the
    // loop below report just the faults this command added.
    const size_t faultsBefore = host_.Faults().size();
    const kv::HostHandle handleBefore = in.globalData;

    // The order matters: reset the recorder, publish it, call, withdraw it. A wrapper that ran
    // before the reset would leave its calls in the lists of the previous command.
    rec_.BeginCommand(injection, &in, output ? &output->Buffer() : nullptr,
                      input ? input->Buffer().data : nullptr);
    SetCrashContext(context.c_str());
    Active.store(&rec_);
    const int32_t result = host_.Call(command, pointers_, output ? &output->Buffer() : nullptr);
    Active.store(nullptr);
    ++commands;

    // Each finding carries the context, which names the sequence or sweep step, the command and
    // its inputs, so a line can be understood by itself.
    auto fault = [&](const std::string& what) { problems_.push_back(context + ": " + what); };
    for (const std::string& p : rec_.problems) fault(p);
    const std::vector<std::string> hostFaults = host_.Faults();
    // A registration cut short by a failing AddParam leaves the host without control 10;
    // the host's complaint about it on a later refresh is its own bookkeeping.
    const bool partial = host_.Controls().Controls().size() < 10;
    for (size_t i = faultsBefore; i < hostFaults.size(); ++i) {
      // rfind with position 0 tests whether the text starts with the phrase. Such a complaint is
      // dropped only while fewer than 10 controls are registered.
      if (partial && hostFaults[i].rfind("UpdateControlUI: no control", 0) == 0) continue;
      fault("host: " + hostFaults[i]);
    }

    if (siteCounts != nullptr) {
      for (int32_t s = 0; s < ServiceCount; ++s) {
        const int64_t n = rec_.counts[static_cast<size_t>(s)].load();
        if (n == 0) continue;
        int64_t& m = (*siteCounts)[std::string(CommandName(command)) + "/" +
                                   ServiceName(static_cast<Service>(s))];
        // Keeps the highest number of calls seen in one command, not the sum, over all the runs
        // that share the map.
        m = std::max(m, n);
      }
    }

    // The records the plug-in must leave alone.
    if (std::memcmp(&tables_, &host_.Utilities(), sizeof tables_) != 0 ||
        std::memcmp(&broker_, &host_.Broker(), sizeof broker_) != 0)
      fault("the host's service tables were overwritten (a write past HostOutput?)");
    if (std::memcmp(before.params, params_, sizeof params_) != 0)
      fault("a parameter record was written");
    kv::HostInput inAfter;
    std::memcpy(&inAfter, &in, sizeof in);
    // globalData is the one field that may change. Putting the old value into the copy lets the
    // remainder be compared as one block, and the next test judges globalData itself.
    inAfter.globalData = before.in.globalData;
    if (std::memcmp(&inAfter, &before.in, sizeof in) != 0)
      fault("HostInput changed beyond globalData");
    if (command != kv::CmdStartup && command != kv::CmdShutdown && in.globalData != handleBefore)
      fault("HostInput.globalData changed outside start-up and shut-down");
    if (input != nullptr) {
      // Compared with the checksum taken before the call; CanariesIntact covers the bytes between
      // the rows, which the pixel checksum is not asked about.
      if (input->PixelChecksum() != inputSum) fault("the input layer's pixels were written");
      if (!input->CanariesIntact()) fault("the input layer's row padding was written");
    }
    if (output != nullptr && !output->CanariesIntact())
      fault("a write outside the output's pixels (row padding or before the first row)");

    // Output record: which fields and flags this command may touch.
    uint32_t fields = 0;
    // Starts with nothing allowed, and the switch grants each command its few fields and flags.
    // Render and unknown commands fall to the default and may touch none of them.
    uint32_t flags = 0;
    bool messageAllowed = false;
    switch (command) {
      case kv::CmdStartup:
        fields = OutVersion | OutGlobal;
        flags = kv::OutFlagsGlobal | kv::OutFlagShowMessage;
        messageAllowed = true;
        break;
      case kv::CmdShutdown: fields = OutGlobal; break;
      case kv::CmdDefineParams: fields = OutParamCount; break;
      case kv::CmdPrepareFrame: fields = OutLayout; break;
      case kv::CmdAbout: messageAllowed = true; break;
      case kv::CmdParamChanged:
      case kv::CmdRefreshControls:
        flags = kv::OutFlagShowMessage | kv::OutFlagControlUiChanged;
        messageAllowed = true;
        break;
      default: break;
    }
    // Bits that were set before and still are do not count. The message and control flags were
    // cleared before the snapshot, so if they are set now, this command set them.
    const uint32_t added = out.flags & ~before.out.flags;
    if ((added & ~flags) != 0)
      fault("output flags added that this command has no use for: " + Hex(added & ~flags));
    if (!(fields & OutVersion) && out.version != before.out.version)
      fault("HostOutput.version written");
    if (!(fields & OutGlobal) && out.globalData != before.out.globalData)
      fault("HostOutput.globalData written");
    if (!(fields & OutParamCount) && out.paramCount != before.out.paramCount)
      fault("HostOutput.paramCount written");
    if (!(fields & OutLayout) &&
        (out.width != before.out.width || out.height != before.out.height ||
         out.originX != before.out.originX || out.originY != before.out.originY))
      fault("HostOutput width, height or origin written");
    if (std::memcmp(out.hostBytes4To39, before.out.hostBytes4To39, sizeof out.hostBytes4To39) !=
            0 ||
        std::memcmp(out.hostBytes52To79, before.out.hostBytes52To79, sizeof out.hostBytes52To79) !=
            0)
      fault("bytes of HostOutput that belong to the host were written");
    if (!messageAllowed && std::memcmp(out.message, before.out.message, sizeof out.message) != 0)
      fault("a message was written by a command that writes none");
    if (::memchr(out.message, 0, sizeof out.message) == nullptr)
      fault("HostOutput.message is not terminated");
    // A command that changes the text must also raise the flag that shows it. CmdAbout is exempt,
    // since its message is the answer itself.
    if (!(added & kv::OutFlagShowMessage) && messageAllowed && command != kv::CmdAbout &&
        std::memcmp(out.message, before.out.message, sizeof out.message) != 0)
      fault("a message was written without OutFlagShowMessage");
    // Temporary buffers must not outlive the command that created them, even when it failed
    // halfway.
    if (rec_.temps.size() != 0) fault("a temporary buffer was not released");

    // The checks so far hold for commands in general. What follows depends on the command and on
    // which services were made to fail, and uses the state saved before the call.
    CheckByCommand(command, result, before, handleBefore, fault);
    return result;
  }

  // At the end of a sequence: everything the plug-in opened is closed, except what start-up
  // over start-up (the host's own misuse) left behind.
  void CheckEnd(const std::string& context) {
    // A start-up over a running instance replaces its handle, so that block and its table can no
    // longer be reached by a shut-down. One of each is expected to be left per orphan; a smaller
    // number is as wrong as a larger one.
    const size_t expected = orphans_.size();
    if (rec_.liveHandles.size() != expected)
      problems_.push_back(context + ": " + std::to_string(rec_.liveHandles.size()) +
                          " host handle(s) still allocated after shut-down, expected " +
                          std::to_string(expected));
    if (rec_.openTables.size() != expected)
      problems_.push_back(context + ": " + std::to_string(rec_.openTables.size()) +
                          " string table(s) still open after shut-down, expected " +
                          std::to_string(expected));
  }

 private:
  template <typename Fault>
  void CheckByCommand(int32_t command, int32_t result, const Snapshot& before,
                      kv::HostHandle handleBefore, Fault&& fault) {
    const kv::HostInput& in = host_.Input();
    const kv::HostOutput& out = host_.Output();
    // Includes calls that were made to fail, since Inject counts before it decides.
    auto calls = [&](Service s) { return rec_.counts[static_cast<size_t>(s)].load(); };
    // Points into the recorder's list, which stays unchanged until the next BeginCommand. Null
    // means the service was not logged in this command.
    auto first = [&](Service s) -> const CallRecord* {
      for (const CallRecord& c : rec_.calls)
        if (c.service == s) return &c;
      return nullptr;
    };
    const uint32_t added = out.flags & ~before.out.flags;
    const std::string got = " (got " + std::to_string(result) + ")";

    switch (command) {
      case kv::CmdStartup: {
        const CallRecord* open = first(Service::OpenStringTable);
        const CallRecord* alloc = first(Service::AllocHandle);
        // A start-up that opened no table has met no failing service here, so it has no ground to
        // return an error, and none of the later expectations apply.
        if (open == nullptr) {
          if (result != 0) fault("start-up failed without a failing service" + got);
          break;
        }
        if (open->result != 0 || (alloc != nullptr && alloc->result != 0)) {
          // OpenStringTable has a result code, which must be passed on unchanged. AllocHandle
          // reports by null, so ErrOutOfMemory is expected for it.
          const int32_t want = open->result != 0 ? open->result : kv::ErrOutOfMemory;
          if (result != want)
            fault("failed start-up returned " + std::to_string(result) + ", expected " +
                  std::to_string(want));
          if (!(added & kv::OutFlagShowMessage)) fault("failed start-up set no OutFlagShowMessage");
          if (open->result != 0 && alloc != nullptr)
            fault("start-up went on after OpenStringTable failed");
          // A failed start-up has to leave the instance as it found it, including a handle from an
          // earlier start-up.
          if (out.globalData != before.out.globalData || in.globalData != handleBefore)
            fault("failed start-up changed globalData");
          if (out.version != before.out.version) fault("failed start-up wrote the version");
          if (added & kv::OutFlagsGlobal) fault("failed start-up added the global flags");
          // The table was opened before the allocation failed and no global block exists to
          // remember it, so start-up itself has to close it.
          if (open->result == 0 && calls(Service::CloseStringTable) != 1)
            fault("start-up whose AllocHandle failed did not close the table it opened");
        } else {
          if (result != 0) fault("start-up returned an error though every service succeeded" + got);
          if (out.globalData == nullptr || in.globalData != out.globalData)
            fault("start-up left the two globalData fields different or null");
          if (out.version != 0x88600u) fault("start-up wrote version " + Hex(out.version));
          if ((out.flags & kv::OutFlagsGlobal) != kv::OutFlagsGlobal)
            fault("start-up did not add 0x1200");
          if (added & kv::OutFlagShowMessage) fault("successful start-up set OutFlagShowMessage");
          // Start-up on top of a started instance: the old handle is no longer referred to by
          // globalData, so it is noted as left behind and CheckEnd allows for it.
          if (handleBefore != nullptr) orphans_.insert(handleBefore);
        }
        break;
      }
      case kv::CmdShutdown: {
        if (result != 0) fault("shut-down returned " + std::to_string(result));
        if (in.globalData != nullptr || out.globalData != nullptr)
          fault("shut-down left globalData set");
        // Exactly one block belongs to a started instance. The count includes a free that was made
        // to fail, so injection does not upset this check.
        if (handleBefore != nullptr && calls(Service::FreeHandle) != 1)
          fault("shut-down freed " + std::to_string(calls(Service::FreeHandle)) +
                " handles, expected 1");
        // A shut-down without a start-up, or a second one in a row, must do nothing. Sequence ends
        // with such a call on purpose.
        if (handleBefore == nullptr &&
            (calls(Service::FreeHandle) || calls(Service::CloseStringTable)))
          fault("shut-down without a GlobalBlock freed or closed something");
        orphans_.erase(handleBefore);
        break;
      }
      case kv::CmdDefineParams: {
        int64_t i = 0;
        int32_t failed = 0;
        for (const CallRecord& c : rec_.calls) {
          if (c.service != Service::AddParam) continue;
          // Reached for an AddParam that follows a failed one: registration has to stop at the
          // first failure, and one such line is enough.
          if (failed != 0) {
            fault("AddParam called again after it failed");
            break;
          }
          ++i;
          if (c.result != 0) failed = c.result;
        }
        if (failed != 0) {
          // The first failing code must come back unchanged. When the sweep makes the third call
          // fail with its own code, that same code is expected here.
          if (result != failed)
            fault("DefineParams returned " + std::to_string(result) + ", AddParam failed with " +
                  std::to_string(failed));
          if (out.paramCount != before.out.paramCount)
            fault("failed DefineParams wrote paramCount");
        } else if (i == 10) {
          // All 10 controls were accepted, so the plug-in must report success and the full
          // parameter count, which the host reads from HostOutput.
          if (result != 0 || out.paramCount != vizorel::ParamCount)
            fault("DefineParams succeeded with result " + std::to_string(result) +
                  " and paramCount " + std::to_string(out.paramCount));
        } else if (i != 0) {
          fault("DefineParams registered " + std::to_string(i) + " controls");
        } else if (result != 0) {
          // Registering no control at all is accepted as long as it is not also reported as an
          // error.
          fault("DefineParams registered nothing and returned " + std::to_string(result));
        }
        // The bound of 10 keeps k inside RegisteredFlags. After a cut registration the records
        // seen so far are still checked, the refused one included.
        for (size_t k = 0; k < rec_.added.size() && k < 10; ++k) {
          const kv::ParamRecord& r = rec_.added[k];
          if (::memchr(r.name, 0, sizeof r.name) == nullptr)
            fault("a control's name fills its 32 bytes without a terminator");
          if (r.flags != RegisteredFlags[k])
            fault("control " + std::to_string(k + 1) + " registered with flags " +
                  std::to_string(r.flags) + " (a name written past its field?)");
        }
        break;
      }
      case kv::CmdParamChanged:
      case kv::CmdRefreshControls: {
        if (result != 0) fault("commands 13 and 14 must answer ErrNone" + got);
        const bool updated = calls(Service::UpdateControlUi) > 0;
        // Both sides are turned into a bool first, so the test is that the flag and the calls
        // occur together or not at all.
        if (((added & kv::OutFlagControlUiChanged) != 0) != updated)
          fault("0x20000 and UpdateControlUI disagree");
        // A handle from before the command means start-up succeeded. Without it there is nothing
        // to refresh, and the two checks below do not apply.
        const bool started = handleBefore != nullptr;
        if (started && in.suiteBroker == nullptr && !(added & kv::OutFlagShowMessage))
          fault("with no suite broker the failure was not reported");
        if (started && in.suiteBroker != nullptr && calls(Service::AcquireSuite) != 1)
          fault("the suite was acquired " + std::to_string(calls(Service::AcquireSuite)) +
                " times");
        if (calls(Service::AcquireSuite) > 0) {
          // Holds for a failed acquire as well: one release is expected whenever the suite was
          // asked for.
          if (calls(Service::ReleaseSuite) != 1) fault("the suite was not given back exactly once");
          if (rec_.acquiredSuite == nullptr && updated) fault("UpdateControlUI without a suite");
          // The command answers ErrNone even then, so the message flag is the one sign the user
          // gets that the controls were not updated.
          if (rec_.acquiredSuite == nullptr && !(added & kv::OutFlagShowMessage))
            fault("a failed acquire was not reported");
        }
        break;
      }
      case kv::CmdAbout:
        if (result != 0) fault("CmdAbout must answer ErrNone" + got);
        if (added != 0) fault("CmdAbout set flags");
        break;
      case kv::CmdPrepareFrame:
        if (result != 0) fault("CmdPrepareFrame must answer ErrNone" + got);
        // The sweep relies on this: it injects into the render of a frame and leaves PrepareFrame
        // alone.
        if (!rec_.calls.empty()) fault("CmdPrepareFrame called a host service");
        // The input's own size is always allowed; a size the plug-in chose must be a real one.
        if ((out.width != before.params[kv::ParamInput].u.layer.width ||
             out.height != before.params[kv::ParamInput].u.layer.height) &&
            (out.width < 1 || out.height < 1 || out.width > MaxDimension ||
             out.height > MaxDimension))
          fault("CmdPrepareFrame stated an output of " + std::to_string(out.width) + " x " +
                std::to_string(out.height));
        break;
      case kv::CmdRender: {
        int32_t failure = 0;
        bool afterFailure = false;
        for (const CallRecord& c : rec_.calls) {
          // The results of these two services do not take part in deciding how a render has to
          // end.
          if (c.service == Service::AddParam || c.service == Service::GetString) continue;
          // After the first failure the plug-in may only give back what it holds. Any other logged
          // service means that it went on working.
          if (afterFailure && c.service != Service::ReleaseBuffer) {
            fault(std::string(ServiceName(c.service)) + " called after " + std::to_string(failure) +
                  " ended the render");
            break;
          }
          // Only the first failure counts. If CompositeRect fails and a later ReleaseBuffer fails
          // too, the render must still return the code of CompositeRect; with no failure it must
          // return 0.
          if (c.result != 0 && failure == 0) {
            failure = c.result;
            afterFailure = true;
          }
        }
        if (result != failure)
          fault("the render returned " + std::to_string(result) + ", the first failing service " +
                std::to_string(failure));
        break;
      }
      default:
        if (result != 0) fault("an unanswered command returned " + std::to_string(result));
        // SampleAt and SquareRoot are not in the call list, so their counters are asked as well.
        if (!rec_.calls.empty() || calls(Service::SampleAt) || calls(Service::SquareRoot))
          fault("an unanswered command called a host service");
        // The whole record is compared, message included. Run has finished its own writes to it
        // before taking the snapshot.
        if (std::memcmp(&out, &before.out, sizeof out) != 0)
          fault("an unanswered command wrote HostOutput");
        break;
    }
  }

  Host host_;
  Recorder rec_;
  kv::HostUtilities tables_{};
  kv::SuiteBroker broker_{};
  kv::ParamRecord params_[vizorel::ParamCount]{};
  kv::ParamRecord* pointers_[vizorel::ParamCount]{};
  // Handles replaced by a start-up over a start-up. They stay allocated by design of the test, and
  // CheckEnd subtracts them.
  std::set<kv::HostHandle> orphans_;
  std::vector<std::string> problems_;
};

// ---- the run ----------------------------------------------------------------------------------

class Validator {
 public:
  // Options and log are kept as references, so both must outlive the Validator; RunValidation
  // holds them until Run returns.
  Validator(const ValidateOptions& o, ValidateReport* r,
            const std::function<void(const std::string&)>& log)
      : options_(o), report_(r), log_(log) {}

  std::string Run() {
    InstallCrashReport();
    std::string error;
    // One single-threaded instance kept for the whole run. Frame renders on it a second time to
    // compare with the threaded result.
    reference_ = std::make_unique<Instance>(options_.plugin, 1, &error);
    // A plug-in that cannot be loaded ends the run with this text. Everything found later goes
    // into the report instead, and Run returns an empty string.
    if (!error.empty()) return error;
    Say("kvhost validate: " + options_.plugin + ", seed " + std::to_string(options_.seed) + ", " +
        std::to_string(options_.iterations) + " sequences, " + std::to_string(options_.threads) +
        " thread(s)");
    if (options_.sweep) Sweep();
    // The index starts at firstSequence, so one reported sequence can be run again alone under the
    // number it had.
    for (int32_t i = 0; i < options_.iterations; ++i) Sequence(options_.firstSequence + i);
    ValidateCounts& c = report_->counts;
    Say("sequences " + std::to_string(c.sequences) + ", commands " + std::to_string(c.commands) +
        ", renders " + std::to_string(c.renders) + ", injected faults " +
        std::to_string(c.injectedFaults) + " at " + std::to_string(c.callSites) +
        " call sites, pixels checked " + std::to_string(c.pixelsChecked));
    // With the sweep off and no iterations nothing would be tested, and an empty fault list would
    // look like a pass.
    if (c.commands == 0) Fault("the run executed no case");
    return {};
  }

 private:
  void Say(const std::string& line) {
    if (log_) log_(line);
  }
  void Fault(const std::string& line) {
    // Keeps the first 100 lines. One defect tends to show in many cases, and the early ones are
    // enough to reproduce it.
    if (report_->faults.size() < 100) report_->faults.push_back(line);
  }
  // Moves an instance's results into the report. Counter and list are emptied, so collecting the
  // same instance again, as happens with reference_, counts nothing twice.
  void Collect(Instance& inst) {
    report_->counts.commands += inst.commands;
    inst.commands = 0;
    for (const std::string& p : inst.problems()) Fault(p);
    inst.problems().clear();
  }
  std::string Reproduce() const {
    return "kvhost validate PLUGIN --seed " + std::to_string(options_.seed);
  }

  // A frame: PrepareFrame, then (when the stated size is reasonable) Render into a guarded
  // output, compared against one thread where the result does not depend on the visit order.
  void Frame(Instance& inst, const Values& v, const Layer& layer, const Injection& prepInj,
             const Injection& renderInj, const std::string& context, bool prepare, int32_t renderW,
             int32_t renderH, int32_t originX, int32_t originY) {
    GuardedImage input;
    GuardedImage* inputPtr = nullptr;
    if (layer.backed) {
      // If memory for the image cannot be had, the frame is skipped without a fault, since that
      // says nothing about the plug-in.
      if (!input.Allocate(layer.width, layer.height, layer.pad)) return;
      FillContent(input, layer.contentSeed);
      inputPtr = &input;
    }
    int32_t w = renderW, h = renderH, ox = originX, oy = originY;
    if (prepare) {
      kv::HostOutput& out = inst.host().Output();
      // The host states the input's size and origin 0, 0 before the command, so a plug-in that
      // leaves the fields alone has chosen an output as large as its input. This must come before
      // Run, whose snapshot would otherwise blame the plug-in for it.
      out.width = layer.width;
      out.height = layer.height;
      out.originX = out.originY = 0;
      inst.Run(kv::CmdPrepareFrame, v, inputPtr, layer, nullptr, prepInj,
               context + ", " + CommandName(kv::CmdPrepareFrame));
      // What PrepareFrame stated replaces the size and origin passed by the caller, which matter
      // only when prepare is false.
      w = out.width;
      h = out.height;
      ox = out.originX;
      oy = out.originY;
    }
    // A layer with dimensions only ends here, as does an empty or oversized output. The product is
    // formed in 64 bits so that large sizes cannot wrap past the limit.
    if (!layer.backed || w < 1 || h < 1 || int64_t{w} * h > MaxRenderPixels) return;
    GuardedImage output;
    if (!output.Allocate(w, h, layer.pad)) return;
    // The origin goes into HostInput before Run takes its snapshot, just as a host passes
    // PrepareFrame's answer on to the render.
    inst.host().Input().outputOriginX = ox;
    inst.host().Input().outputOriginY = oy;
    const std::string renderContext = context + ", " + CommandName(kv::CmdRender) + " " +
                                      std::to_string(w) + "x" + std::to_string(h) + " origin (" +
                                      std::to_string(ox) + "," + std::to_string(oy) + ")";
    const int32_t r =
        inst.Run(kv::CmdRender, v, inputPtr, layer, &output, renderInj, renderContext);
    ++report_->counts.renders;
    report_->counts.pixelsChecked += input.PixelCount() + output.PixelCount();
    // A render that was cut short has no complete image to compare. When the chosen call was not
    // reached, the render ran normally and the comparison goes ahead.
    if (renderInj.active && inst.recorder().injectionHit) {
      ++report_->counts.injectedFaults;
      return;
    }
    // Scatter (Scaling 3) depends on the visit order; every other value renders the same.
    if (r != 0 || v.scaling == 3 || inst.threads == 1) return;
    GuardedImage again;
    if (!again.Allocate(w, h, layer.pad)) return;
    // The reference instance must see the same HostInput settings, or a difference in the image
    // would come from them and not from the number of threads. A new field that affects rendering
    // has to be copied here too.
    kv::HostInput& rin = reference_->host().Input();
    const kv::HostInput& tin = inst.host().Input();
    rin.outputOriginX = ox;
    rin.outputOriginY = oy;
    rin.downsampleXNum = tin.downsampleXNum;
    rin.downsampleXDen = tin.downsampleXDen;
    rin.downsampleYNum = tin.downsampleYNum;
    rin.downsampleYDen = tin.downsampleYDen;
    rin.quality = tin.quality;
    rin.field = tin.field;
    // Runs the same values and input pixels without injection, into an output of the same size and
    // padding.
    const int32_t r1 = reference_->Run(kv::CmdRender, v, inputPtr, layer, &again, Injection{},
                                       renderContext + " on 1 thread");
    if (r1 != r) {
      Fault(renderContext + ": 1 thread returned " + std::to_string(r1) + ", " +
            std::to_string(inst.threads) + " threads " + std::to_string(r));
    } else if (again.PixelChecksum() != output.PixelChecksum()) {
      // Checksums are compared rather than bytes, so the line gives the values needed to repeat
      // the case instead of the position of the difference.
      Fault(renderContext + ": the output differs between 1 and " + std::to_string(inst.threads) +
            " threads with " + Describe(v));
    }
    report_->counts.pixelsChecked += output.PixelCount();
    Collect(*reference_);
    reference_->CheckEnd(renderContext);
  }

  // ---- the sweep: every call site of every service made to fail in turn ----

  struct Step {
    int32_t command;  // CmdPrepareFrame means a whole frame
    Values values;
  };

  void RunScenario(const std::vector<Step>& steps, const Layer& layer, size_t injectAt,
                   const Injection& inj, const std::string& name,
                   std::map<std::string, int64_t>* sites,
                   std::vector<std::array<int64_t, ServiceCount>>* counts, bool* hit) {
    std::string error;
    // A new instance for each run keeps one injected failure from affecting the next. One thread
    // keeps the order of calls the same, so the k-th call is the same call as in the counting run.
    Instance inst(options_.plugin, 1, &error);
    if (!error.empty()) {
      Fault(error);
      return;
    }
    inst.siteCounts = sites;
    for (size_t i = 0; i < steps.size(); ++i) {
      // Only the chosen step is disturbed. The counting run passes SIZE_MAX as injectAt, which no
      // step index reaches.
      const Injection use = i == injectAt ? inj : Injection{};
      const std::string context = "sweep " + name + ", step " + std::to_string(i + 1) +
                                  (use.active ? std::string(", ") + ServiceName(use.service) +
                                                    " failing at call " + std::to_string(use.k)
                                              : std::string());
      const Step& s = steps[i];
      if (s.command == kv::CmdPrepareFrame) {
        // Inject into the render; PrepareFrame calls nothing.
        Frame(inst, s.values, layer, Injection{}, use, context, true, 0, 0, 0, 0);
      } else {
        inst.Run(s.command, s.values, nullptr, layer, nullptr, use,
                 context + ", " + CommandName(s.command));
        // Frame counts its own injected failures, so only the commands run directly are counted
        // here.
        if (use.active && inst.recorder().injectionHit) ++report_->counts.injectedFaults;
      }
      // Must be read before the next step, because BeginCommand clears the flag.
      if (use.active && inst.recorder().injectionHit) *hit = true;
      if (counts != nullptr) {
        // These are the counts of the last command run on the instance. For a frame that got as
        // far as rendering it is the render, the same command the injection goes to.
        std::array<int64_t, ServiceCount> c{};
        for (int32_t k = 0; k < ServiceCount; ++k) c[k] = inst.recorder().counts[k].load();
        counts->push_back(c);
      }
    }
    Collect(inst);
  }

  void SweepScenario(const std::vector<Step>& steps, const Layer& layer, const std::string& name,
                     std::map<std::string, int64_t>* sites, size_t firstSwept) {
    std::vector<std::array<int64_t, ServiceCount>> counts;
    bool hit = false;
    // The first pass runs undisturbed and counts the calls of every service in every step. Those
    // counts then say which calls exist to be made to fail.
    RunScenario(steps, layer, SIZE_MAX, Injection{}, name, sites, &counts, &hit);
    // Steps before firstSwept run in each pass but are not disturbed themselves.
    for (size_t i = firstSwept; i < counts.size(); ++i) {
      for (int32_t s = 0; s < ServiceCount; ++s) {
        const int64_t n = counts[i][static_cast<size_t>(s)];
        std::set<int64_t> ks;
        if (n <= 12) {
          for (int64_t k = 1; k <= n; ++k) ks.insert(k);
        } else {
          // Beyond 12 calls a sample stands for the rest: n = 100 gives 1, 2, 33, 50, 99 and 100.
          // The set removes duplicates.
          for (int64_t k : {int64_t{1}, int64_t{2}, n / 3, n / 2, n - 1, n}) ks.insert(k);
        }
        for (int64_t k : ks) {
          Injection inj;
          inj.active = true;
          inj.service = static_cast<Service>(s);
          inj.k = k;
          // One code per service, so a result that comes back shows which service's code was
          // passed on.
          inj.result = 7100 + s;  // recognisable when passed on
          bool injected = false;
          RunScenario(steps, layer, i, inj, name, nullptr, nullptr, &injected);
          // Counted only when the chosen call was really reached.
          if (injected) {
            ++report_->counts.callSites;
            ++injectedBy_[static_cast<size_t>(s)];
          }
        }
      }
    }
  }

  void Sweep() {
    std::map<std::string, int64_t> sites;
    Layer layer;
    // One layer content for the whole sweep, derived from the run's seed, so scenarios differ in
    // their values and not in their pixels.
    layer.contentSeed = MixSeed(options_.seed, 0xFFFF);
    Values base;
    Values linked = base;
    linked.link = 2;
    // Sweeps from step 0, so start-up, registration, the control commands and shut-down each meet
    // their failures here. The render scenarios below therefore begin at step 2.
    SweepScenario({{kv::CmdStartup, base},
                   {kv::CmdDefineParams, base},
                   {kv::CmdParamChanged, base},
                   {kv::CmdRefreshControls, linked},
                   {kv::CmdAbout, base},
                   {kv::CmdShutdown, base}},
                  layer, "life cycle", &sites, 0);
    int32_t scenarios = 1;
    // 4 blends, 2 sizes, 2 shapes and 4 scalings make 64 scenarios, 65 with the life cycle.
    for (int32_t blend : {1, 2, 5, 10}) {
      for (int32_t grown : {0, 1}) {
        for (int32_t shape : {1, 2}) {
          for (int32_t scaling : {1, 2, 3, 4}) {
            Values v = base;
            v.blend = blend;
            v.shape = shape;
            // The loop value 4 is not a Scaling of its own: it repeats Scaling 2 with
            // Magnification 125 instead of 200.
            v.scaling = scaling == 4 ? 2 : scaling;
            v.mag = (scaling == 4 ? 125 : 200) << 16;
            v.feather = 2 << 16;
            // Turns ResizeLayer on and puts the centre at 2, 1, nearer to the layer's edges than
            // the size of 6.
            if (grown) {
              v.resize = 1;
              v.cx = 2 << 16;
              v.cy = 1 << 16;
              v.size = 6 << 16;
            }
            const std::string name = "Blend " + std::to_string(blend) + (grown ? " grown" : "") +
                                     " Shape " + std::to_string(shape) + " Scaling " +
                                     std::to_string(v.scaling) + " Magnification " +
                                     std::to_string(v.mag >> 16);
            // Every scenario is a full life from start-up to shut-down; only the frame and the
            // shut-down have failures injected.
            SweepScenario({{kv::CmdStartup, base},
                           {kv::CmdDefineParams, base},
                           {kv::CmdPrepareFrame, v},
                           {kv::CmdShutdown, base}},
                          layer, name, &sites, 2);
            ++scenarios;
          }
        }
      }
    }
    std::string covered;
    std::string never;
    for (int32_t s = 0; s < ServiceCount; ++s) {
      const int64_t n = injectedBy_[static_cast<size_t>(s)];
      // Services that were not hit are listed separately, so a gap in the coverage is visible and
      // not taken for a pass.
      if (n == 0) {
        never += std::string(never.empty() ? "" : ", ") + ServiceName(static_cast<Service>(s));
      } else {
        covered += std::string(covered.empty() ? "" : ", ") + ServiceName(static_cast<Service>(s)) +
                   " " + std::to_string(n);
      }
    }
    Say("fault-injection sweep: " + std::to_string(scenarios) + " scenarios, " +
        std::to_string(report_->counts.callSites) + " call sites made to fail");
    Say("  failed per service: " + covered);
    report_->notes.push_back("failed per service: " + covered);
    if (!never.empty()) {
      Say("  never called by this plug-in in the sweep: " + never);
      report_->notes.push_back("never called in the sweep: " + never);
    }
  }

  // ---- random sequences ----

  static Values RandomValues(Random& r, const Layer& layer) {
    // The ends of the 32-bit range, zero, the smallest steps on either side of it, and plus and
    // minus 1.0.
    const kv::Fixed16 extremes[] = {0x7FFFFFFF, -0x7FFFFFFF, INT32_MIN, 0,
                                    1,          -1,          0x10000,   -0x10000};
    // Three quarters of the values are valid. Of the rest a tenth are the ends of the 32-bit
    // range, and the others lie between -1 and 30, which can be valid by chance.
    auto popup = [&](int32_t validMax) {
      if (r.Chance(75)) return r.Between(1, validMax);
      if (r.Chance(10)) return r.Chance(50) ? INT32_MAX : INT32_MIN;
      return r.Between(-1, 30);
    };
    auto slider = [&](int32_t lo, int32_t hi) -> kv::Fixed16 {
      const int32_t roll = r.Below(100);
      // 60 percent fall inside the range with a random fraction. Adding 1 to the divisor makes hi
      // itself reachable.
      if (roll < 60)
        return lo * 65536 + static_cast<int32_t>(r.Next() % (uint64_t(hi - lo) * 65536 + 1));
      // The next 25 percent are thirds between -hi and hi, so negative and repeating fractions
      // occur: a draw of 100 gives 2184533, about 33.33. The product is widened, since 60000 *
      // 65536 exceeds 32 bits.
      if (roll < 85)
        return static_cast<kv::Fixed16>(static_cast<int64_t>(r.Between(-3 * hi, 3 * hi)) * 65536 /
                                        3);
      return r.Pick(extremes);
    };
    auto coordinate = [&](int32_t extent) -> kv::Fixed16 {
      const int32_t roll = r.Below(100);
      // Most centres lie on the layer, both edges included. The extent is widened before the
      // multiplication, because a width of 40000 in Fixed16 units does not fit 32 bits.
      if (roll < 60) return static_cast<kv::Fixed16>(r.Next() % (uint64_t(extent) * 65536 + 1));
      if (roll < 85)
        return static_cast<kv::Fixed16>(r.Between(-20000, 20000) * 65536 + r.Below(65536));
      return r.Pick(extremes);
    };
    Values v;
    // The order of these draws is part of what a seed means. Moving or adding one changes every
    // later case, and previously reported sequences no longer replay.
    v.shape = popup(2);
    v.link = popup(3);
    v.scaling = popup(3);
    v.blend = popup(22);
    // Half of the cases are off. The others use several non-zero values, since a checkbox might be
    // tested for 1 or for not being 0.
    v.resize = r.Chance(50) ? 0 : r.Pick({1, -1, 2, INT32_MIN});
    v.cx = coordinate(layer.width);
    v.cy = coordinate(layer.height);
    v.mag = slider(100, r.Chance(70) ? 600 : 20000);
    v.size = r.Chance(70) ? slider(1, 60) : slider(1, 4000);
    v.feather = r.Chance(70) ? slider(0, 20) : slider(0, 1000);
    v.opacity = slider(0, 100);
    return v;
  }

  // Of 100 layers about 70 are small, 8 a single pixel, 8 long strips and 14 dimensions without
  // pixels.
  static Layer RandomLayer(Random& r) {
    Layer l;
    const int32_t roll = r.Below(100);
    if (roll < 70) {
      l.width = r.Between(1, 48);
      l.height = r.Between(1, 40);
    } else if (roll < 78) {
      l.width = l.height = 1;
    } else if (roll < 86) {  // long strips stay cheap
      // At most 29999 x 2, that is 59998 pixels, so a strip reaches the dimension limit and stays
      // far below MaxRenderPixels.
      const int32_t n = r.Chance(50) ? MaxDimension : r.Between(20000, 29999);
      if (r.Chance(50)) {
        l.width = n;
        l.height = r.Between(1, 2);
      } else {
        l.width = r.Between(1, 2);
        l.height = n;
      }
    } else {  // only the dimensions, for PrepareFrame
      // Straddles MaxDimension by one on either side. INT32_MAX / 4 is the largest width whose
      // rowBytes of 4 * width still fits 32 bits.
      const int32_t sizes[] = {29999, 30000, 29998, 40000, 100, 1, INT32_MAX / 4};
      l.width = r.Pick(sizes);
      l.height = r.Pick(sizes);
      l.backed = false;
    }
    // Either no padding or a multiple of 4 from 4 to 64, so a plug-in that steps by width instead
    // of rowBytes is noticed.
    l.pad = r.Chance(70) ? 0 : 4 * r.Between(1, 16);
    l.contentSeed = r.Next();
    return l;
  }

  static void RandomRatios(Random& r, kv::HostInput& in) {
    // The repeated 1 makes ordinary ratios frequent: 5 of 11 numerators and, below, 3 of 10
    // denominators. Zero, negative and extreme values come in between.
    const int32_t nums[] = {1, 1, 1, 1, 1, 3, 0, -1, 2, INT32_MAX, INT32_MIN};
    const uint32_t dens[] = {1, 1, 1, 2, 4, 7, 0, 3, 0x80000000u, 0xFFFFFFFFu};
    in.downsampleXNum = r.Pick(nums);
    in.downsampleXDen = r.Pick(dens);
    in.downsampleYNum = r.Pick(nums);
    in.downsampleYDen = r.Pick(dens);
    in.quality = r.Between(-1, 2);
    in.field = r.Between(-1, 2);
  }

  void Sequence(int32_t index) {
    // The random stream depends on the run's seed and this index, not on earlier sequences, which
    // is what makes the command line in name sufficient to replay it.
    const uint64_t seed = MixSeed(options_.seed, static_cast<uint64_t>(index));
    Random r(seed);
    std::string error;
    // Every sequence has its own plug-in instance, so state left by one cannot reach the next.
    Instance inst(options_.plugin, options_.threads, &error);
    if (!error.empty()) {
      Fault(error);
      return;
    }
    ++report_->counts.sequences;
    // Put in front of every finding, so that each fault line carries the options to run this one
    // sequence again.
    const std::string name = "sequence " + std::to_string(index) + " (" + Reproduce() +
                             " --first-sequence " + std::to_string(index) + " --iterations 1)";

    if (r.Chance(12)) {  // translations longer than any field, with directives in them
      // The About text is a format by design and takes two numbers, so its translation keeps
      // exactly those two directives; every other text must come out as it stands.
      for (int32_t i = 0; i <= vizorel::StrReleaseFailed; ++i) {
        std::string t = i == vizorel::StrAbout ? "%ld.%ld %% " : "%s %d %ld %n %% ";
        // The filler contains a two-byte UTF-8 character, so a text cut at a field's end can fall
        // in the middle of one. The loop below brings every text to at least 400 bytes.
        const std::string filler = i == vizorel::StrAbout ? "-\xC3\xA9 " : "-\xC3\xA9%s ";
        while (t.size() < 400) t += "Vizorel-" + std::to_string(i) + filler;
        inst.host().Strings().SetTranslation(std::to_string(i), t);
      }
    }
    // The check of commands 13 and 14 then expects a message instead of an acquired suite.
    if (r.Chance(10)) inst.host().Input().suiteBroker = nullptr;

    std::vector<int32_t> plan;
    // One sequence in five begins without these two, so commands also reach a plug-in that was not
    // started or has no controls registered.
    if (r.Chance(80)) plan = {kv::CmdStartup, kv::CmdDefineParams};
    const int32_t length = r.Between(3, 18);
    const int32_t unknown[] = {2,  5,   6,  7,  8,         9,         12,     15,
                               16, 100, -1, -2, INT32_MIN, INT32_MAX, 0x10000};
    // Planned in advance from cumulative limits: 44 of 100 commands are frames, 10 renders without
    // PrepareFrame and 10 unknown codes. Start-up and shut-down also occur in the middle.
    for (int32_t i = 0; i < length; ++i) {
      const int32_t roll = r.Below(100);
      if (roll < 8)
        plan.push_back(kv::CmdStartup);
      else if (roll < 14)
        plan.push_back(kv::CmdShutdown);
      else if (roll < 20)
        plan.push_back(kv::CmdDefineParams);
      else if (roll < 26)
        plan.push_back(kv::CmdParamChanged);
      else if (roll < 31)
        plan.push_back(kv::CmdRefreshControls);
      else if (roll < 36)
        plan.push_back(kv::CmdAbout);
      else if (roll < 80)
        plan.push_back(kv::CmdPrepareFrame);  // a whole frame
      else if (roll < 90)
        plan.push_back(kv::CmdRender);  // a render with no PrepareFrame
      else
        plan.push_back(r.Pick(unknown));
    }

    for (size_t i = 0; i < plan.size(); ++i) {
      const int32_t command = plan[i];
      // The layer comes first because the random centre is drawn relative to its size.
      const Layer layer = RandomLayer(r);
      const Values v = RandomValues(r, layer);
      // Written into HostInput before Run takes its snapshot, so these changes are not blamed on
      // the plug-in.
      RandomRatios(r, inst.host().Input());
      Injection inj;
      if (r.Chance(12)) {
        // CloseStringTable, FreeHandle and ReleaseSuite are not among them and are made to fail by
        // the sweep alone.
        const Service pickable[] = {
            Service::SampleAt,        Service::CopyBuffer,   Service::ClearBuffer,
            Service::ForEachPixel,    Service::CreateBuffer, Service::ReleaseBuffer,
            Service::CompositeRect,   Service::AddParam,     Service::GetString,
            Service::SquareRoot,      Service::AcquireSuite, Service::AllocHandle,
            Service::OpenStringTable, Service::CopyText,     Service::FormatText,
            Service::UpdateControlUi};
        inj.active = true;
        inj.service = r.Pick(pickable);
        // Kept small because many commands make few calls. A number that is not reached leaves the
        // command undisturbed, and injectionHit stays false.
        inj.k = r.Between(1, 4);
        // Half of the codes name their service, in a range apart from the sweep's 7100. The others
        // are small, negative or extreme, to see that any code is passed on unchanged.
        inj.result = r.Chance(50) ? 7300 + static_cast<int32_t>(inj.service)
                                  : r.Pick({1, -1, 4, 516, INT32_MIN});
      }
      const kv::HostInput& hin = inst.host().Input();
      const std::string context =
          name + ", command " + std::to_string(i + 1) + " (" + std::to_string(command) +
          "), layer " + std::to_string(layer.width) + "x" + std::to_string(layer.height) +
          ", downsample " + std::to_string(hin.downsampleXNum) + "/" +
          std::to_string(hin.downsampleXDen) + " " + std::to_string(hin.downsampleYNum) + "/" +
          std::to_string(hin.downsampleYDen);
      if (command == kv::CmdPrepareFrame) {
        Frame(inst, v, layer, Injection{}, inj, context + " " + Describe(v), true, 0, 0, 0, 0);
      } else if (command == kv::CmdRender) {
        Layer small = layer;
        // A render needs pixels, so a layer with dimensions only is replaced by the default 16 x
        // 12 one.
        if (!small.backed) small = Layer{};
        // Size and origin are drawn independently of the layer, since no PrepareFrame has stated
        // them.
        Frame(inst, v, small, Injection{}, inj, context + " " + Describe(v), false,
              r.Between(1, 40), r.Between(1, 40), r.Between(-20, 20), r.Between(-20, 20));
      } else {
        inst.Run(command, v, nullptr, layer, nullptr, inj, context);
        if (inj.active && inst.recorder().injectionHit) ++report_->counts.injectedFaults;
      }
    }
    // Shut down whatever is still started, then once more with nothing to shut down.
    for (int32_t i = 0; i < 4 && inst.host().Output().globalData != nullptr; ++i)
      inst.Run(kv::CmdShutdown, Values{}, nullptr, Layer{}, nullptr, Injection{},
               name + ", final shut-down");
    // globalData should be null by now, so this call checks that a shut-down with nothing to shut
    // down frees and closes nothing.
    inst.Run(kv::CmdShutdown, Values{}, nullptr, Layer{}, nullptr, Injection{},
             name + ", extra shut-down");
    // Has to come before Collect, because it adds its findings to the instance's problem list.
    inst.CheckEnd(name);
    Collect(inst);
  }

  const ValidateOptions& options_;
  ValidateReport* report_;
  const std::function<void(const std::string&)>& log_;
  std::unique_ptr<Instance> reference_;
  // Counts the injected failures of the sweep per service. Sweep builds its summary of covered and
  // uncovered services from it.
  std::array<int64_t, ServiceCount> injectedBy_{};
};

}  // namespace

// Returns an error text when the plug-in could not be loaded, otherwise an empty string. An empty
// string does not mean a pass: the faults are in *report, which is reset first so nothing from an
// earlier run remains.
std::string RunValidation(const ValidateOptions& options, ValidateReport* report,
                          const std::function<void(const std::string&)>& log) {
  *report = ValidateReport{};
  // The limits are applied to a copy, and the caller's options stay as they are. The copy lives
  // until Run returns, which the Validator's reference to it needs.
  ValidateOptions o = options;
  if (o.threads < 1) o.threads = 1;
  if (o.iterations < 0) o.iterations = 0;
  Validator v(o, report, log);
  return v.Run();
}

}  // namespace kvhost
