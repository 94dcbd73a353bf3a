// The recorder's wrappers, one per service, and the bookkeeping they share.
#include "kvhost/validate/recorder.h"

#include <cstdarg>
#include <limits>

namespace kvhost::validate {
namespace {

// Stands between the plug-in and the host: Install saves the host's function pointers and puts the
// wrappers in their place, and BeginCommand clears what belongs to one command. The wrappers are
// plain functions with no context argument, so they reach their recorder through one process-wide
// pointer, set by SetActiveRecorder. A typical wrapper asks Inject whether this call must fail,
// forwards it if not, and leaves a CallRecord through Log. Misused buffers, tables and handles
// become lines in `problems` and do not stop the call. One mutex guards the call log, the problem
// lines, the added records and the temporary buffers; counters are atomic.
std::atomic<Recorder*> Active{nullptr};
// There is no null check, so a recorder must be active whenever the plug-in can reach a wrapper.
// The relaxed load orders nothing else: the pointer has to be set before other threads start
// calling services.
Recorder& R() { return *Active.load(std::memory_order_relaxed); }

// Wrappers: count, maybe fail, forward to the host, record.
int32_t AddParamW(kv::EffectRef e, int32_t index, const kv::ParamRecord* record) noexcept {
  Recorder& r = R();
  if (record != nullptr) {
    try {
      // Copied by value and before Inject, so a record whose registration is made to fail is kept
      // too, and stays readable after the caller reuses its own. The copy is shallow: texts it
      // points at are not duplicated. An exception may not leave a noexcept function, so a failed
      // copy is dropped.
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
  if (r.Inject(Service::OpenStringTable, &result)) {
    if (variable) *variable = nullptr;
  } else {
    result = r.hostOpen(variable, flags);
    // Only a handle the host really opened is entered; GetStringW and CloseStringTableW check
    // against this set.
    if (result == 0 && variable) r.openTables.insert(*variable);
  }
  r.Log(Service::OpenStringTable, result, variable);
  return result;
}
const char* GetStringW(void* table, int32_t index, int32_t a, int32_t b) noexcept {
  Recorder& r = R();
  // A text pointer carries no error code, so failure is a null return, logged as 1.
  if (r.Inject(Service::GetString, nullptr)) {
    r.Log(Service::GetString, 1, table);
    return nullptr;
  }
  if (r.openTables.count(table) == 0) r.Problem("GetString: the table handle is not an open table");
  const char* text = r.hostGet(table, index, a, b);
  r.Log(Service::GetString, text ? 0 : 1, table);
  return text;
}
int32_t CloseStringTableW(void** variable) noexcept {
  Recorder& r = R();
  int32_t fail = 0;
  const bool injected = r.Inject(Service::CloseStringTable, &fail);
  if (variable == nullptr || r.openTables.count(*variable) == 0) {
    r.Problem("CloseStringTable: not an open table (closed twice?)");
  } else {
    // Erased before forwarding, because the host receives the variable's address and could change
    // the handle stored there.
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
  // Calls here are counted but not logged; a failure shows only in firstSampleFailure.
  if (!r.Inject(Service::SampleAt, &result)) {
    if (block == nullptr || block->source == nullptr || block->source->data != r.inputData)
      r.Problem("SampleAt: the sampling block's source is not the input layer");
    result = r.hostUtilities.sampleAt(e, x, y, block, dest);
  }
  if (result != 0) {
    int32_t expected = 0;
    // The exchange succeeds only while the field is still 0, so with several threads sampling, the
    // first failure to arrive stays and later ones do not replace it.
    r.firstSampleFailure.compare_exchange_strong(expected, result);
  }
  return result;
}
int32_t CopyBufferW(kv::EffectRef e, const kv::ImageBuffer* s, kv::ImageBuffer* d,
                    const kv::IntRect* sr, const kv::IntRect* dr) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // The input layer is accepted as a source but not as a destination. The check comes before
  // Inject, so a call chosen to fail is checked as well.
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
  if (in != r.input) r.Problem("ForEachPixel: not the HostInput of the call");
  if (!r.KnownImage(d, false)) r.Problem("ForEachPixel: not the output or a temporary buffer");
  // Progress must end at the destination's height: for a 12-row output, p1 has to be 12.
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
  if (!r.Inject(Service::CreateBuffer, &result)) {
    result = r.hostUtilities.createBuffer(e, w, h, f, o);
    if (result == 0 && o != nullptr) {
      std::lock_guard<std::mutex> lock(r.mutex);
      // Keyed by the pixel pointer, which is what KnownImage and ReleaseBufferW look up. A failed
      // creation leaves no entry.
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
    // The lock ends with this block because Log takes the same non-recursive mutex further down.
    // For that reason the line is pushed directly too: calling Problem here would deadlock.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (b == nullptr || r.temps.erase(b->data) == 0)
      r.problems.push_back(
          "ReleaseBuffer: not a buffer created in this command (or released twice)");
    ++r.releases;
  }
  // Disposed also when the result is made to fail, so only the result differs.
  int32_t result = r.hostUtilities.releaseBuffer(e, b);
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
  if (!r.Inject(Service::CompositeRect, &result))
    result = r.hostUtilities.compositeRect(e, q, f, fld, sr, s, m, mask, dx, dy, d);
  r.Log(Service::CompositeRect, result, d);
  return result;
}
kv::HostHandle AllocHandleW(uint64_t size) noexcept {
  Recorder& r = R();
  kv::HostHandle h = nullptr;
  // When chosen to fail, nothing is allocated; the null handle is the failure and is logged as 1.
  if (!r.Inject(Service::AllocHandle, nullptr)) h = r.hostUtilities.allocHandle(size);
  if (h != nullptr) r.liveHandles.insert(h);
  r.Log(Service::AllocHandle, h ? 0 : 1, h);
  return h;
}
void FreeHandleW(kv::HostHandle h) noexcept {
  Recorder& r = R();
  // Removed even when the free is then skipped, so a second free of the same handle is still
  // reported. The skipped block goes into skippedFrees, which tells it apart from a handle the
  // plug-in never freed.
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
  // A double has no error code, so NaN stands for the failure. Calls are counted but not logged.
  if (r.Inject(Service::SquareRoot, nullptr)) return std::numeric_limits<double>::quiet_NaN();
  return r.hostUtilities.squareRoot(v);
}
int32_t FormatTextW(char* dest, const char* format, ...) noexcept {
  Recorder& r = R();
  int32_t result = 1;
  if (!r.Inject(Service::FormatText, &result)) {
    va_list args;
    va_start(args, format);
    // Variable arguments cannot be passed on to another variadic function, so this calls the
    // host's va_list form instead of the saved formatText pointer.
    result = Host::Current()->DoFormatText(dest, format, args);
    va_end(args);
  }
  r.Log(Service::FormatText, result, dest);
  return result;
}
int32_t CopyTextW(char* dest, const char* text) noexcept {
  Recorder& r = R();
  int32_t result = 1;
  if (!r.Inject(Service::CopyText, &result)) result = r.hostUtilities.copyText(dest, text);
  r.Log(Service::CopyText, result, dest);
  return result;
}
int32_t UpdateControlUiW(kv::EffectRef e, int32_t position, const kv::ParamRecord* rec) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  // hostUpdate is filled in by AcquireSuiteW, so a suite must have been acquired before this can
  // forward.
  if (!r.Inject(Service::UpdateControlUi, &result)) result = r.hostUpdate(e, position, rec);
  r.Log(Service::UpdateControlUi, result, rec);
  return result;
}
int32_t AcquireSuiteW(const char* name, int32_t version, const void** suite) noexcept {
  Recorder& r = R();
  int32_t result = 0;
  if (r.Inject(Service::AcquireSuite, &result)) {
    if (suite) *suite = nullptr;
  } else {
    result = r.hostBroker.acquireSuite(name, version, suite);
    if (suite != nullptr && *suite != nullptr) {
      // The host's function is saved before the caller's pointer is redirected to the recorder's
      // own suite; from then on the plug-in's control updates pass through UpdateControlUiW.
      r.hostUpdate = static_cast<const kv::ParamUtilsSuite*>(*suite)->updateControlUi;
      *suite = &r.suite;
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
  // The host's release runs even when the call is made to fail; only the reported result changes.
  int32_t result = r.hostBroker.releaseSuite(name, version);
  if (injected) result = fail;
  r.Log(Service::ReleaseSuite, result, name);
  return result;
}

}  // namespace

void SetActiveRecorder(Recorder* recorder) { Active.store(recorder); }

void Recorder::Install(Host& host) {
  // The copies must be taken before any entry is overwritten. Installing twice on one host would
  // save the wrappers as the host's services, and they would then call themselves without end.
  hostUtilities = host.Utilities();
  hostBroker = host.Broker();
  kv::HostInput& in = host.Input();
  hostAddParam = in.addParam;
  hostOpen = in.openStringTable;
  hostGet = in.getString;
  hostClose = in.closeStringTable;
  suite.updateControlUi = UpdateControlUiW;
  in.addParam = AddParamW;
  in.openStringTable = OpenStringTableW;
  in.getString = GetStringW;
  in.closeStringTable = CloseStringTableW;
  kv::HostUtilities& u = host.Utilities();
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
  host.Broker().acquireSuite = AcquireSuiteW;
  host.Broker().releaseSuite = ReleaseSuiteW;
  // Comes last, once every wrapper is in its table.
  host.AdoptServiceTables();
}

// Resets the per-command state only. Live handles, open tables and skipped frees stay, since a
// handle or table from one command may be released in a later one. Counters restart at 0, so an
// injection's k is relative to this command.
void Recorder::BeginCommand(const Injection& inj, const kv::HostInput* in,
                            const kv::ImageBuffer* out, const uint8_t* inData) {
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
  temps.clear();
  acquiredSuite = nullptr;
  releases = 0;
}

bool Recorder::Inject(Service s, int32_t* result) {
  // Counting comes first, so calls are counted with no injection active too. The atomic increment
  // gives each call its own number from 1, so at most one matches: with k = 2, the first call
  // forwards, the second fails and the third forwards again. A k of 0 matches none.
  const int64_t n = ++counts[static_cast<size_t>(s)];
  if (!injection.active || injection.service != s || n != injection.k) return false;
  injectionHit = true;
  if (result) *result = injection.result;
  return true;
}

void Recorder::Log(Service s, int32_t result, const void* subject) {
  std::lock_guard<std::mutex> lock(mutex);
  // The subject is kept as a bare address for comparison; what it points at may be gone by the
  // time the log is read.
  calls.push_back({s, result, subject});
}

void Recorder::Problem(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  // The first eight lines are kept and later ones dropped, so a fault repeated per call cannot
  // flood the report.
  if (problems.size() < 8) problems.push_back(line);
}

// Compares pixel pointers, not ImageBuffer addresses, so a plug-in's own copy of a buffer record
// is still recognised. A null buffer is unknown.
bool Recorder::KnownImage(const kv::ImageBuffer* b, bool allowInput) {
  if (b == nullptr) return false;
  if (output != nullptr && b->data == output->data) return true;
  if (allowInput && inputData != nullptr && b->data == inputData) return true;
  std::lock_guard<std::mutex> lock(mutex);
  return temps.count(b->data) != 0;
}

// Earliest logged call, or null if there is none, as for SampleAt and SquareRoot, which are not
// logged. The pointer leads into `calls`, so a later Log or BeginCommand can invalidate it. It
// takes no lock: use it once the command has finished.
const CallRecord* Recorder::First(Service s) const {
  for (const CallRecord& c : calls)
    if (c.service == s) return &c;
  return nullptr;
}

}  // namespace kvhost::validate
