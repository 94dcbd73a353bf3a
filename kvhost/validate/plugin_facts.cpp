// Reading a plug-in's facts: the record from the file, the rest from one start-up and one
// registration in a strict host of its own.
#include "kvhost/validate/plugin_facts.h"

#include <cctype>
#include <cstdio>

#include "kvhost/core/host.h"

namespace kvhost::validate {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

}  // namespace

const Control* PluginFacts::Find(std::string_view name) const {
  name = Trimmed(name);
  for (const Control& c : controls) {
    if (SameText(Trimmed(c.name), name)) return &c;
    if (c.received.kind == kv::KindCheckbox && SameText(Trimmed(c.label), name)) return &c;
  }
  return nullptr;
}

std::string PluginFacts::ShownName(const Control& control) {
  if (Trimmed(control.name).empty() && !control.label.empty()) return control.label;
  return control.name;
}

std::string PluginFacts::Summary() const {
  return "plug-in " + record.matchName + ": version " + Hex(record.effectVersion) +
         ", global flags " + Hex(record.globalFlags) + " (registration record); " +
         std::to_string(controls.size()) + " controls, paramCount " + std::to_string(paramCount) +
         ", " + std::to_string(texts.size()) + " texts (as it registers them)";
}

std::string ReadPluginFacts(const std::string& plugin, PluginFacts* facts) {
  *facts = PluginFacts{};
  if (std::string e = ReadRegistration(plugin, &facts->record); !e.empty()) return e;
  Host host(1);
  bool started = false;
  const std::string e = StartPlugin(host, plugin, true, &started);
  if (started) {
    for (const Control& c : host.Controls().Controls()) {
      Control copy = c;
      // The texts these point at belong to this host, which is gone after the call.
      if (copy.received.kind == kv::KindPopup) copy.received.u.popup.choices = nullptr;
      if (copy.received.kind == kv::KindCheckbox) copy.received.u.checkbox.label = nullptr;
      copy.current = copy.received;
      facts->controls.push_back(copy);
    }
    facts->paramCount = host.Output().paramCount;
    if (const StringTable* table = host.Strings().Last()) facts->texts = table->texts;
    host.Shutdown();
  }
  facts->faults = host.Faults();
  if (!e.empty()) return e;
  if (facts->controls.empty()) return plugin + ": the plug-in registered no control";
  return {};
}

}  // namespace kvhost::validate
