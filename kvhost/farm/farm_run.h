// One farm run: a render cut into chunks, each chunk one task of a Slurm job array, then every
// frame checked and the output assembled. The work folder holds what the tasks need and what
// they leave:
//   job.sh       the job script (written once; a person may edit it, and a resumed run keeps it)
//   setup.json   the render's setup, as a preset every task reads
//   farm.json    what the folder renders (plug-in, input, output, setup, chunks); a resumed run
//                must render the same
//   frames/      the chunks' frames, frame.NNNNNN.tif (for a video output; a sequence output
//                gets its frames where it names them)
//   logs/        each task's log, chunk-N.log
// Nothing is assembled until every frame of every chunk is there at its size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/engine/session.h"
#include "kvhost/media/video_encoding.h"

namespace kvhost::farm {

struct FarmOptions {
  std::string kvhost;  // the program the tasks run
  std::string plugin;
  std::string input;
  std::string output;  // a video or a numbered sequence
  std::string work;    // empty: OUTPUT's folder, OUTPUT's name with ".farm"
  int64_t chunkSize = 0;
  int32_t tasksAtOnce = 0;  // 0: as many as the cluster runs
  int32_t cpusPerTask = 0;  // 0: the setup's threads, else 1
  std::vector<std::string> sbatch;
  bool scriptOnly = false;  // write the work folder and say how to submit; submit nothing
  bool resume = false;      // carry on in a work folder an earlier run left
  int32_t rateNum = 24;     // a video made from stills or a sequence
  int32_t rateDen = 1;
  media::EncodeOptions encode;  // the video output's encoder, as render's --codec and --crf
  std::function<void(const std::string&)> note;  // progress for a person; may be empty
  std::function<void(const std::string&)> warn;
};

struct FarmOutcome {
  std::string error;  // one line; empty on success
  int signal = 0;     // the interrupt that stopped the run
  // Each chunk not complete after the job: its frames, the first bad frame, and its log.
  std::vector<std::string> failedChunks;
  std::string summary;
};

// The work folder a run uses. Empty or one line.
std::string WorkFolder(const FarmOptions& options, std::string& folder);

// `session` has the plug-in started and `preset` applied (the setup every task renders with).
FarmOutcome RunFarm(const FarmOptions& options, engine::Session& session,
                    const engine::Preset& preset);

}  // namespace kvhost::farm
