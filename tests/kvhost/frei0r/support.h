// What the filter's tests share: the built filter loaded in the minimal host, programs run as a
// user runs them, frames as files, and a byte comparison that names the first differing pixel.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvhost/frei0r/parameters.h"
#include "tests/kvhost/frei0r/minimal_host.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace frei0r_test {

// The built filter, loaded once per test process (the hosts load it once per process too).
Plugin& Filter();

// The filter's parameter table as built from the real effect's controls.
const std::vector<kvhost::frei0r::Parameter>& EffectParameters();
// The one of that name; null when there is none.
const kvhost::frei0r::Parameter* EffectParameter(const std::string& name);

using kvhost::testing::ProgramRun;
using kvhost::testing::TimedOutStatus;
// Runs argv[0] found on PATH (or a path), with extra environment entries, in `folder`; one
// still running after HostTimeoutSeconds is stopped, with status TimedOutStatus.
constexpr int HostTimeoutSeconds = 90;
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& folder);
// The program's path on PATH, or empty.
std::string FindProgram(const std::string& name);

// The environment that points ffmpeg, MLT and GStreamer at the built filter.
std::map<std::string, std::string> HostEnvironment(const std::string& scratch);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Rgba& bytes);

// Still images through kvhost's own image files (straight RGBA PNG).
void WritePng(const std::string& path, const Rgba& frame, int width, int height);
Rgba ReadPng(const std::string& path, int* width = nullptr, int* height = nullptr);

// Empty when equal, else where and how the two first differ.
std::string Difference(const Rgba& expected, const Rgba& actual, int width);

// Renders frames in the minimal host: one instance, the settings applied before the first frame.
std::vector<Rgba> RenderInMinimalHost(const std::vector<Rgba>& frames, int width, int height,
                                      const std::vector<Setting>& settings);

}  // namespace frei0r_test
