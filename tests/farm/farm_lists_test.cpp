// The farm's lists and script: chunks cut in order, each chunk's --frames text read back by the
// render's own parser as exactly its frames, Slurm's array lists, and a job script that bash
// runs with every path arriving intact, however it is spelt.
#include <sys/wait.h>

#include <cstdlib>

#include "kvhost/farm/chunks.h"
#include "kvhost/farm/job_script.h"
#include "kvhost/tool/sequence.h"
#include "tests/scratch_dir.h"

namespace kvhost::farm {
namespace {

TEST(FarmLists, ChunkFramesReadBackAsExactlyTheirFrames) {
  const struct {
    std::vector<int64_t> frames;
    const char* text;
  } cases[] = {
      {{0, 1, 2, 3, 4}, "0-4"},
      {{7}, "7"},
      {{4, 5}, "4,5"},  // two in a row are no shorter as a range
      {{1, 3, 5, 7, 9, 20}, "1-9x2,20"},
      {{10, 9, 8}, "10,9,8"},        // a sequence's frames in the order given
      {{1, 2, 4, 6, 8}, "1,2-8x2"},  // a run is taken from where it starts
      {{0, 5, 6, 7, 100, 200, 300}, "0,5-7,100-300x100"},
  };
  for (const auto& c : cases) {
    const std::string text = FramesText(c.frames);
    EXPECT_EQ(text, c.text);
    std::vector<int64_t> back;
    ASSERT_EQ(tool::ParseFrames(text, back), "") << text;
    EXPECT_EQ(back, c.frames) << text;
  }
}

TEST(FarmLists, ChunksCutTheFramesInOrder) {
  std::vector<int64_t> frames;
  for (int64_t f = 1; f <= 120; f += 1) frames.push_back(f);
  const auto chunks = SplitIntoChunks(frames, 50);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(FramesText(chunks[0]), "1-50");
  EXPECT_EQ(FramesText(chunks[2]), "101-120");
  EXPECT_EQ(SplitIntoChunks(frames, 500).size(), 1u);
  EXPECT_EQ(SplitIntoChunks(frames, 1).size(), 120u);

  EXPECT_EQ(ArrayText({0, 1, 2, 3, 4, 5}), "0-5");
  EXPECT_EQ(ArrayText({2}), "2");
  EXPECT_EQ(ArrayText({1, 3, 4, 7, 8, 9}), "1,3-4,7-9");
  EXPECT_EQ(ArrayText({0, 2, 4}), "0,2,4");  // Slurm's lists have no steps
}

class JobScriptRun : public testing::ScratchDir {};

TEST_F(JobScriptRun, BashHandsTheTaskItsChunkAndEveryPathIntact) {
  // A stand-in for kvhost that prints the arguments it gets, one to a line.
  WriteBytes("show-arguments", "#!/bin/sh\nfor a; do echo \"[$a]\"; done\n");
  std::filesystem::permissions(Path("show-arguments"), std::filesystem::perms::owner_all);
  JobScript job;
  job.kvhost = Path("show-arguments");
  job.plugin = Path("it's a \"plug-in\" $HOME `date`.kvx");
  job.setup = Path("setup.json");
  job.input = Path("clip with spaces.mp4");
  job.frames = Path("frames/frame.%06d.png");
  job.logs = Path("logs");
  job.chunks = {"0-49", "50-99", "100-120x2"};
  job.cpusPerTask = 3;
  job.what = "clip with spaces.mp4 -> out.mp4";
  const std::string text = JobScriptText(job);
  EXPECT_NE(text.find("#SBATCH --output=" + Path("logs") + "/chunk-%a.log\n"), std::string::npos);
  EXPECT_NE(text.find("#SBATCH --cpus-per-task=3\n"), std::string::npos);
  WriteBytes("job.sh", text);

  const std::string run =
      "SLURM_ARRAY_TASK_ID=2 bash " + Path("job.sh") + " >" + Path("said.txt") + " 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << ReadBytes("said.txt");
  EXPECT_EQ(
      ReadBytes("said.txt"), "chunk 2: frames 100-120x2 on " +
                                 [] {
                                   char host[256] = {};
                                   ::gethostname(host, sizeof host - 1);
                                   return std::string(host);
                                 }() +
                                 "\n[render]\n[" + job.plugin + "]\n[--preset]\n[" + job.setup +
                                 "]\n[-i]\n[" + job.input + "]\n[-o]\n[" + job.frames +
                                 "]\n[--frames]\n[100-120x2]\n[--threads]\n[3]\n[--resume]\n");

  // Outside an array task it says how it is meant to run.
  const int raw =
      std::system(("bash " + Path("job.sh") + " >" + Path("said.txt") + " 2>&1").c_str());
  EXPECT_NE(WEXITSTATUS(raw), 0);
  EXPECT_NE(ReadBytes("said.txt").find("run this script as a Slurm array: sbatch --array=0-2"),
            std::string::npos);

  EXPECT_EQ(CheckScriptPath("/scratch/farm/out.farm", "the work folder"), "");
  EXPECT_NE(CheckScriptPath("/scratch/my farm", "the work folder"), "");
  EXPECT_NE(CheckScriptPath("/scratch/100%", "the work folder"), "");
}

}  // namespace
}  // namespace kvhost::farm
