// The golden cases on disk: one folder per case under tests/golden, listed once for the
// parameterized suites, with a test name gtest accepts.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

inline std::string GoldenRoot() { return std::string(VIZOREL_SOURCE_DIR) + "/tests/golden"; }

inline std::vector<std::string> GoldenCases() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(GoldenRoot(), ec))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string GoldenTestName(const std::string& name) {
  std::string s = name;
  std::replace_if(
      s.begin(), s.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return s;
}
