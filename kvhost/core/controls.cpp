// Placeholder until the control registry is written.
#include "kvhost/core/controls.h"

#include <cstring>

namespace kvhost {

void ControlRegistry::Clear() { controls_.clear(); }
int32_t ControlRegistry::Add(const kv::ParamRecord& received) {
  Control c;
  c.position = static_cast<int32_t>(controls_.size()) + 1;
  c.received = received;
  c.current = received;
  c.name = std::string(received.name, ::strnlen(received.name, sizeof received.name));
  controls_.push_back(c);
  return 0;
}
Control* ControlRegistry::Find(std::string_view) { return nullptr; }
Control* ControlRegistry::At(int32_t position) {
  if (position < 1 || position > static_cast<int32_t>(controls_.size())) return nullptr;
  return &controls_[position - 1];
}
std::string ControlRegistry::Set(std::string_view name, std::string_view) {
  return "unknown control \"" + std::string(name) + "\"";
}
void ControlRegistry::UpdateUi(int32_t position, const kv::ParamRecord& record) {
  if (Control* c = At(position)) {
    c->current.uiFlags = record.uiFlags;
    c->greyed = (record.uiFlags & kv::UiFlagGreyed) != 0;
  }
}
std::string ControlRegistry::Describe() const { return {}; }

}  // namespace kvhost
