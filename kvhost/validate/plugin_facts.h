// What a plug-in says about itself, read once before any case runs: its registration record,
// and the controls, parameter count and texts it registers in a host of its own with its own
// texts. The checks hold every later command to these, so no fact of one plug-in is written
// into them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvhost/core/controls.h"
#include "kvhost/core/plugin.h"
#include "kvhost/core/registration.h"

namespace kvhost::validate {

struct PluginFacts {
  std::shared_ptr<const Plugin> plugin;  // loaded once; every case's host runs this library
  Registration record;                   // version, global flags, match name, from that file
  // As registered, in position order, found by name as the host finds them; the records keep
  // no pointer to a text.
  mutable ControlRegistry registry;
  int32_t paramCount = 0;           // as CmdDefineParams stated it
  std::vector<std::string> texts;   // each keyed string-table entry's default text, by index
  std::vector<std::string> faults;  // what the host saw go wrong while they were read

  const std::vector<Control>& Controls() const { return registry.Controls(); }
  // As the host finds a control by name; null when the plug-in registered none by that name.
  const Control* Find(std::string_view name) const { return registry.Find(name); }
  // The name a user reads: the registered name, or a checkbox's label when the name is blank.
  static std::string ShownName(const Control& control);
  // One line for the run's log.
  std::string Summary() const;
};

// Loads the plug-in. "" or one line saying why the facts could not be had (no registration
// record, a start-up or registration that failed).
std::string ReadPluginFacts(const std::string& plugin, PluginFacts* facts);

}  // namespace kvhost::validate
