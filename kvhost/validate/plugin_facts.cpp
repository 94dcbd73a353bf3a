// Reading a plug-in's facts: the record from the file, the rest from one start-up and one
// registration in a strict host of its own.
#include "kvhost/validate/plugin_facts.h"

#include "kvhost/core/command_watch.h"
#include "kvhost/core/host.h"
#include "kvhost/core/text.h"
#include "kvhost/validate/hex.h"

namespace kvhost::validate {
namespace {

bool Blank(const std::string& s) { return Trim(s).empty(); }

}  // namespace
std::string PluginFacts::ShownName(const Control& control) {
  if (Blank(control.name) && !control.label.empty()) return control.label;
  return control.name;
}

std::string PluginFacts::Summary() const {
  return "plug-in " + record.matchName + ": version " + Hex(record.effectVersion) +
         ", global flags " + Hex(record.globalFlags) + " (registration record); " +
         std::to_string(Controls().size()) + " controls, paramCount " + std::to_string(paramCount) +
         ", " + std::to_string(texts.size()) + " texts (as it registers them)";
}

std::string ReadPluginFacts(const std::string& plugin, PluginFacts* facts) {
  *facts = PluginFacts{};
  SetWatchCase("reading what the plug-in says about itself (start-up, its controls, shut-down)");
  Host host(1);
  bool started = false;
  const std::string e = StartPlugin(host, plugin, true, &started);
  if (host.LoadedPlugin() != nullptr && host.LoadedPlugin()->Record() != nullptr) {
    facts->plugin = host.LoadedPlugin();
    facts->record = *facts->plugin->Record();
  }
  if (started) {
    facts->registry = host.Controls();
    // The texts these point at belong to this host, which is gone after the call.
    for (int32_t i = 1; Control* c = facts->registry.At(i); ++i) {
      for (kv::ParamRecord* r : {&c->received, &c->current}) {
        if (r->kind == kv::KindPopup) r->u.popup.choices = nullptr;
        if (r->kind == kv::KindCheckbox) r->u.checkbox.label = nullptr;
      }
    }
    facts->paramCount = host.Output().paramCount;
    if (const StringTable* table = host.Strings().Last()) facts->texts = table->texts;
    host.Shutdown();
  }
  facts->faults = host.Faults();
  if (!e.empty()) return e;
  if (facts->Controls().empty()) return plugin + ": the plug-in registered no control";
  return {};
}

}  // namespace kvhost::validate
