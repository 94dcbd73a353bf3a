// Chunks of a frame list and the compact lists that name them.
#include "kvhost/farm/chunks.h"

#include <algorithm>

namespace kvhost::farm {

std::vector<std::vector<int64_t>> SplitIntoChunks(const std::vector<int64_t>& frames,
                                                  int64_t size) {
  std::vector<std::vector<int64_t>> chunks;
  if (size < 1) return chunks;
  for (size_t at = 0; at < frames.size(); at += static_cast<size_t>(size)) {
    const size_t end = std::min(frames.size(), at + static_cast<size_t>(size));
    chunks.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(at),
                        frames.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

namespace {

// Items of evenly spaced runs, each at least `shortest` long, else single numbers. `step1Only`
// keeps to steps of one (Slurm's lists know no steps).
std::string RunsText(const std::vector<int64_t>& values, size_t shortest, bool step1Only) {
  std::string text;
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    if (j < values.size() && values[j] > values[i] && (!step1Only || values[j] == values[i] + 1)) {
      const int64_t step = values[j] - values[i];
      while (j + 1 < values.size() && values[j + 1] - values[j] == step) ++j;
      ++j;  // one past the run
    }
    if (!text.empty()) text += ',';
    if (j - i >= shortest) {
      const int64_t step = values[i + 1] - values[i];
      text += std::to_string(values[i]) + "-" + std::to_string(values[j - 1]);
      if (step != 1) text += "x" + std::to_string(step);
      i = j;
    } else {
      text += std::to_string(values[i]);
      ++i;
    }
  }
  return text;
}

}  // namespace

std::string FramesText(const std::vector<int64_t>& frames) { return RunsText(frames, 3, false); }

std::string ArrayText(const std::vector<int64_t>& tasks) { return RunsText(tasks, 2, true); }

}  // namespace kvhost::farm
