// The farm's lists and script: chunks cut in order, each chunk's --frames text read back by the
// render's own parser as exactly its frames, Slurm's array lists, and a job script that bash
// runs with every path arriving intact, however it is spelt.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <random>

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
  EXPECT_NE(CheckScriptPath("/scratch/a\nb", "the work folder"), "");
}

// Random names, every byte but NUL and runs of the shell's own syntax among them: bash hands
// the task each one intact, runs nothing but the task's kvhost, and no name gets above the
// #SBATCH lines, where a line that is not a comment would make sbatch ignore them all.
TEST_F(JobScriptRun, AnyNameReachesTheTaskIntactAndRunsNothingElse) {
  namespace fs = std::filesystem;
  fs::create_directories(Path("bin"));
  fs::create_directories(Path("tools"));
  auto script = [&](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_all);
  };
  // The stand-in for kvhost writes its arguments NUL-terminated, so a newline is just a byte.
  const std::string standIn = "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$ARGS\"\n";
  script(Path("tools/canary"), "#!/bin/sh\necho ran >>\"$CANARY\"\n");
  script(Path("tools/hostname"), "#!/bin/sh\necho node\n");
  const char* const syntax[] = {"$(canary)",
                                "`canary`",
                                ";canary;",
                                "\ncanary\n",
                                "'",
                                "\"",
                                "\\",
                                "$HOME",
                                "${x:-",
                                "|canary",
                                "&&canary",
                                "\r",
                                "*",
                                "~",
                                "!",
                                "%a",
                                "\n#SBATCH --output=/tmp/x\n",
                                "'$(canary)'",
                                "\"$(canary)\""};
  std::mt19937 random(25);
  auto name = [&](bool slashes) {
    std::string s;
    const int parts = 1 + static_cast<int>(random() % 6);
    for (int p = 0; p < parts; ++p) {
      if (random() % 2 == 0) {
        s += syntax[random() % std::size(syntax)];
      } else {
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
          s += static_cast<char>(1 + random() % 255);
      }
    }
    if (!slashes) std::replace(s.begin(), s.end(), '/', '-');
    return s;
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    JobScript job;
    std::string leaf = name(false);
    if (leaf == "." || leaf == "..") leaf += "x";
    job.kvhost = Path("bin") + "/" + leaf.substr(0, 200);
    script(job.kvhost, standIn);
    job.plugin = name(true);
    job.setup = name(true);
    job.input = name(true);
    job.frames = name(true);
    job.logs = Path("logs");
    job.chunks = {"0-9", "10-19x3", "20,22,25"};
    job.cpusPerTask = 1 + static_cast<int32_t>(random() % 8);
    job.ownFrames = random() % 2 == 0;
    const std::string text = JobScriptText(job);
    // Up to `set -eu` every line is a comment: the header and the #SBATCH lines.
    const size_t body = text.find("\nset -eu\n");
    ASSERT_NE(body, std::string::npos);
    for (size_t at = 0; at < body; at = text.find('\n', at) + 1)
      ASSERT_EQ(text[at], '#') << text.substr(at, text.find('\n', at) - at);
    WriteBytes("job.sh", text);

    const int task = static_cast<int>(random() % 3);
    fs::remove(Path("args"));
    const std::string run = "env -i PATH=" + Path("tools") + " ARGS=" + Path("args") +
                            " CANARY=" + Path("canary-ran") +
                            " SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " /bin/bash " +
                            Path("job.sh") + " >" + Path("said.txt") + " 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << ReadBytes("said.txt");
    EXPECT_EQ(ReadBytes("said.txt"),
              "chunk " + std::to_string(task) + ": frames " + job.chunks[task] + " on node\n");
    std::string expected;
    for (const std::string& a :
         {std::string("render"), job.plugin, std::string("--preset"), job.setup, std::string("-i"),
          job.input, std::string("-o"), job.frames, std::string("--frames"), job.chunks[task],
          std::string("--threads"), std::to_string(job.cpusPerTask), std::string("--resume")})
      expected += a + '\0';
    if (job.ownFrames) expected += std::string("--no-links") + '\0';
    ASSERT_EQ(ReadBytes("args"), expected);
    ASSERT_FALSE(fs::exists(Path("canary-ran")));
    fs::remove(job.kvhost);
  }
}

TEST(FarmLists, SbatchOptionsAreOptionsThatLeaveTheJobItsOwn) {
  const struct {
    const char* option;
    const char* refusal;  // empty: taken
  } cases[] = {
      {"--partition=render", ""},
      {"--time=1:00:00", ""},
      {"-pgpu", ""},
      {"--account=a b", ""},  // one argument: sbatch gets it as it stands
      {"/path/script.sh", "not an sbatch option"},
      {"render", "not an sbatch option"},
      {"-", "not an sbatch option"},
      {"--wrap=touch PWNED", "--wrap would run another command"},
      {"--array=0-3", "sets --array itself"},
      {"-a0-3", "sets -a itself"},
      {"--wait", "sets --wait itself"},
      {"--parsable", "sets --parsable itself"},
      {"--comment=a\nb", "control character"},
  };
  for (const auto& c : cases) {
    const std::string e = CheckSbatchOption(c.option);
    if (*c.refusal == '\0')
      EXPECT_EQ(e, "") << c.option;
    else
      EXPECT_NE(e.find(c.refusal), std::string::npos) << c.option << ": " << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace kvhost::farm
