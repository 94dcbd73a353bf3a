// The call recorder: service tables that stand between the plug-in and the host's own services.
// Each wrapper counts the call, makes it fail when it is the one chosen, checks that it names
// the command's own buffers and tables, forwards to the host and logs the result. The host's
// services themselves are never changed, only the tables the plug-in is handed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/records.h"
#include "host/services.h"
#include "host/suites.h"
#include "kvhost/core/host.h"

namespace kvhost::validate {

struct CallRecord {
  Service service;
  int32_t result;
  const void* subject;
};

// One service call made to fail.
struct Injection {
  bool active = false;
  Service service = Service::AddParam;
  int64_t k = 0;  // the k-th call within the command
  int32_t result = 0;
};

struct Recorder {
  kv::HostUtilities hostUtilities{};
  kv::SuiteBroker hostBroker{};
  kv::AddParamFn hostAddParam = nullptr;
  kv::OpenStringTableFn hostOpen = nullptr;
  kv::GetStringFn hostGet = nullptr;
  kv::CloseStringTableFn hostClose = nullptr;
  kv::UpdateControlUiFn hostUpdate = nullptr;
  kv::ParamUtilsSuite suite{};  // handed out in place of the host's

  // Per command.
  Injection injection;
  std::atomic<bool> injectionHit{false};
  std::array<std::atomic<int64_t>, ServiceCount> counts{};
  std::atomic<int32_t> firstSampleFailure{0};
  std::mutex mutex;
  std::vector<CallRecord> calls;
  std::vector<std::string> problems;
  std::vector<kv::ParamRecord> added;  // records seen by AddParam
  const kv::HostInput* input = nullptr;
  const kv::ImageBuffer* output = nullptr;
  const uint8_t* inputData = nullptr;
  std::set<const uint8_t*> temps;  // data of buffers created and not yet released
  const void* acquiredSuite = nullptr;
  int32_t releases = 0;

  // Across a sequence.
  std::set<kv::HostHandle> liveHandles;
  std::set<void*> openTables;
  std::set<kv::HostHandle> skippedFrees;  // FreeHandle made to fail: the block stays

  // Puts the wrappers into the host's tables, keeping the host's own services behind them.
  void Install(Host& host);

  void BeginCommand(const Injection& inj, const kv::HostInput* in, const kv::ImageBuffer* out,
                    const uint8_t* inData);
  // Counts the call; true when it is the one to fail.
  bool Inject(Service s, int32_t* result);
  void Log(Service s, int32_t result, const void* subject);
  void Problem(const std::string& line);
  // The command's output, its input layer (when allowed) or a buffer it created and holds.
  bool KnownImage(const kv::ImageBuffer* b, bool allowInput);

  int64_t Calls(Service s) const { return counts[static_cast<size_t>(s)].load(); }
  const CallRecord* First(Service s) const;
};

// The recorder the wrappers report to, for the length of one command; null between commands.
void SetActiveRecorder(Recorder* recorder);

}  // namespace kvhost::validate
