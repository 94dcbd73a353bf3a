// A farm's job cut into chunks: the job's frames in order, a fixed number to a chunk, each
// written back as the shortest --frames list that gives exactly its frames. Pure list work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost::farm {

// Consecutive slices of `frames`, `size` frames each (the last may hold fewer).
std::vector<std::vector<int64_t>> SplitIntoChunks(const std::vector<int64_t>& frames, int64_t size);

// A --frames list that ParseFrames reads back as exactly `frames`, in their order: runs of
// three or more evenly spaced frames as "A-B" or "A-BxSTEP", the others alone, joined by
// commas ("0-49", "1-9x2,20").
std::string FramesText(const std::vector<int64_t>& frames);

// Slurm's --array list of task numbers: "0-5", "1,3-4".
std::string ArrayText(const std::vector<int64_t>& tasks);

}  // namespace kvhost::farm
