// A host service table for the control handlers that records every call and can be told to
// fail: AddParam at a chosen call, the broker without a suite, no broker at all. Used only where
// a fault has to be injected or a call observed; texts default to the built-in English ones.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "controls/global_block.h"
#include "host/records.h"
#include "host/services.h"
#include "host/suites.h"

namespace testhost {

inline const std::array<const char*, 18> DefaultTexts = {
    "About %ld.%ld",
    "Shape",
    "Circle|Square",
    "Center",
    "Magnification",
    "Link",
    "None|Size To Magnification|Size & Feather To Magnification",
    "Size",
    "Feather",
    "Opacity",
    "Scaling",
    "Standard|Soft|Scatter",
    "Blending Mode",
    "None|Normal|(-|Add|Multiply|Screen|Overlay|Soft Light|Hard Light|(-|Color Dodge|Color "
    "Burn|(-|Darken|Lighten|Difference|Exclusion|(-|Hue|Saturation|Color|Luminosity",
    " ",
    "Resize Layer",
    "Failed to acquire suite.",
    "Failed to release suite.",
};

enum class Broker { Absent, GivesSuite, LeavesNull };

struct UpdateCall {
  kv::EffectRef effect;
  int32_t position;
  kv::ParamRecord record;
};

class FakeEffectHost {
 public:
  // What the effect did, in order: "GetString 4", "CopyText Magnification", "AddParam 3",
  // "Acquire PF Param Utils Suite 3", "UpdateControlUI 10", "Release ...", "FormatText".
  std::vector<std::string> log;
  std::vector<kv::ParamRecord> added;  // each record as AddParam saw it
  std::vector<UpdateCall> updates;
  std::array<std::string, 18> texts;
  std::array<bool, 18> nullText{};
  std::array<const char*, 18> returned{};  // the last address GetString handed out per index
  std::vector<std::string> copyTextInputs;

  int failAddParamAt = 0;  // 1-based AddParam call that fails; 0: none does
  int32_t failAddParamWith = 0;
  int32_t acquireResult = 0;

  kv::HostInput in{};
  kv::HostOutput out{};

  explicit FakeEffectHost(Broker broker = Broker::GivesSuite) {
    for (size_t i = 0; i < texts.size(); ++i) texts[i] = DefaultTexts[i];
    utilities_.formatText = &FormatText;
    utilities_.copyText = &CopyText;
    brokerTable_.acquireSuite = &Acquire;
    brokerTable_.releaseSuite = &Release;
    suite_.updateControlUi = &UpdateControlUi;
    block_.stringTable = &tableIdentity_;
    blockAddress_ = &block_;
    in.addParam = &AddParam;
    in.getString = &GetString;
    in.utilities = &utilities_;
    in.effectRef = EffectIdentity();
    in.globalData = &blockAddress_;
    SetBroker(broker);
    current_ = this;
  }
  ~FakeEffectHost() { current_ = nullptr; }
  FakeEffectHost(const FakeEffectHost&) = delete;
  FakeEffectHost& operator=(const FakeEffectHost&) = delete;

  void SetBroker(Broker broker) {
    broker_ = broker;
    in.suiteBroker = broker == Broker::Absent ? nullptr : &brokerTable_;
  }
  const void* SuiteAddress() const { return &suite_; }
  kv::EffectRef EffectIdentity() { return reinterpret_cast<kv::EffectRef>(&effectIdentity_); }
  void DropGlobalBlock() { in.globalData = nullptr; }
  void EmptyGlobalBlock() { blockAddress_ = nullptr; }

 private:
  static inline FakeEffectHost* current_ = nullptr;

  kv::HostUtilities utilities_{};
  kv::SuiteBroker brokerTable_{};
  kv::ParamUtilsSuite suite_{};
  vizorel::GlobalBlock block_{};
  void* blockAddress_ = nullptr;
  int tableIdentity_ = 0;
  int effectIdentity_ = 0;
  Broker broker_ = Broker::GivesSuite;

  static int32_t AddParam(kv::EffectRef effect, int32_t index,
                          const kv::ParamRecord* record) noexcept {
    FakeEffectHost& h = *current_;
    h.log.push_back("AddParam " + std::to_string(record->id));
    if (effect != h.EffectIdentity() || index != -1) h.log.push_back("AddParam bad arguments");
    h.added.push_back(*record);
    if (static_cast<int>(h.added.size()) == h.failAddParamAt) return h.failAddParamWith;
    return 0;
  }
  static const char* GetString(void* table, int32_t index, int32_t a, int32_t b) noexcept {
    FakeEffectHost& h = *current_;
    h.log.push_back("GetString " + std::to_string(index));
    if (table != &h.tableIdentity_ || a != 0 || b != 0) h.log.push_back("GetString bad arguments");
    if (index < 0 || index >= 18) return nullptr;
    const char* text = h.nullText[index] ? nullptr : h.texts[index].c_str();
    h.returned[index] = text;
    return text;
  }
  // Deliberately unbounded, like the least careful host: the effect must cut names itself.
  static int32_t CopyText(char* dest, const char* text) noexcept {
    current_->log.push_back(std::string("CopyText ") + text);
    current_->copyTextInputs.emplace_back(text);
    std::strcpy(dest, text);
    return 0;
  }
  // Really formats, so a text wrongly passed as the format would show.
  static int32_t FormatText(char* dest, const char* format, ...) noexcept {
    current_->log.push_back("FormatText");
    va_list args;
    va_start(args, format);
    std::vsnprintf(dest, kv::HostMessageCapacity, format, args);
    va_end(args);
    return 0;
  }
  static int32_t Acquire(const char* name, int32_t version, const void** suite) noexcept {
    FakeEffectHost& h = *current_;
    h.log.push_back("Acquire " + std::string(name) + " " + std::to_string(version));
    if (h.broker_ == Broker::GivesSuite) *suite = &h.suite_;
    return h.acquireResult;
  }
  static int32_t Release(const char* name, int32_t version) noexcept {
    current_->log.push_back("Release " + std::string(name) + " " + std::to_string(version));
    return 0;
  }
  static int32_t UpdateControlUi(kv::EffectRef effect, int32_t position,
                                 const kv::ParamRecord* record) noexcept {
    FakeEffectHost& h = *current_;
    h.log.push_back("UpdateControlUI " + std::to_string(position));
    h.updates.push_back({effect, position, *record});
    return 0;
  }
};

}  // namespace testhost
