// kvhost farm on a real Slurm: a cluster of one node started on this machine from the project's
// own script (munged, slurmctld, slurmd on 127.0.0.1, their key and configuration in a scratch
// folder, stopped at the end by their pids), a 300-frame clip rendered in 6 chunks and its
// assembly compared with a render in one process (frames, timestamps, sound, duration); then a
// task made to fail, the run naming its chunk and log, and --resume completing it. Skipped, with
// the reason, where no cluster can run (not root, Slurm not installed); a cluster that fails to
// start is a failure. Last, a Ctrl-C while the run waits cancels the job.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace kvhost {
namespace {

namespace fs = std::filesystem;

using Ran = testing::ProgramRun;
using testing::ShellQuote;

// scripts/slurm-one-node's status where Slurm or munge is missing, or the user is not root.
constexpr int CannotRunHere = 77;

class SlurmFarm : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Six CPUs, whatever the machine has: the chunks are small, and all six run at once. The
    // folder's name is short: munge's socket path is held to 108 bytes.
    char folder[] = "/tmp/kvslurm-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    cluster_ = folder;
    const Ran started = Shell(ShellQuote(VIZOREL_SOURCE_DIR "/scripts/slurm-one-node") + " start " +
                              ShellQuote(cluster_) + " 6");
    if (started.status != 0) {
      // Whatever came up goes down again.
      Shell(ShellQuote(VIZOREL_SOURCE_DIR "/scripts/slurm-one-node") + " stop " +
            ShellQuote(cluster_));
      std::string why = started.err;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      // Only a machine that cannot run a cluster at all skips; one that has Slurm and fails to
      // start it is a failure.
      if (started.status == CannotRunHere) GTEST_SKIP() << "no Slurm cluster here: " << why;
      FAIL() << "the one-node cluster did not start (status " << started.status << "): " << why;
    }
    running_ = true;
  }
  void TearDown() override {
    if (running_) {
      const Ran stopped = Shell(ShellQuote(VIZOREL_SOURCE_DIR "/scripts/slurm-one-node") +
                                " stop " + ShellQuote(cluster_));
      EXPECT_EQ(stopped.status, 0) << stopped.err;
      for (const char* daemon : {"munged", "slurmctld", "slurmd"})
        EXPECT_FALSE(fs::exists(cluster_ + "/" + daemon + ".pid")) << daemon;
    }
    if (!cluster_.empty()) fs::remove_all(cluster_);
    ScratchDir::TearDown();
  }

  Ran Shell(const std::string& command) { return testing::RunShell(command); }
  Ran Kvhost(const std::vector<std::string>& args) {
    return testing::RunKvhost(args,
                              testing::RunOptions().Set("SLURM_CONF", cluster_ + "/slurm.conf"));
  }
  // Each frame's or packet's timestamps and checksum, as ffmpeg decodes (or copies) them.
  std::string Checksums(const std::string& file, const std::string& streams) {
    const Ran r = Shell("ffmpeg -nostdin -loglevel error -i " + ShellQuote(file) + " -map " +
                        streams + (streams == "0:a" ? " -c copy" : "") + " -f framemd5 -");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept;  // the lines past the header
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      if (r.out[at] != '#') kept += r.out.substr(at, end - at + 1);
      at = end + 1;
    }
    return kept;
  }
  std::string Duration(const std::string& file) {
    return Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + ShellQuote(file))
        .out;
  }
  // Empty when both lists are alike, else their lengths and the first line that differs.
  static std::string Difference(const std::string& a, const std::string& b) {
    if (a == b) return {};
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return std::to_string(std::count(a.begin(), a.end(), '\n')) + " against " +
           std::to_string(std::count(b.begin(), b.end(), '\n')) +
           " lines; first difference: " + a.substr(line, a.find('\n', line) - line) + " | " +
           b.substr(line, b.find('\n', line) - line);
  }
  void ExpectSameVideo(const std::string& a, const std::string& b) {
    const std::string frames = Checksums(a, "0:v");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 300);
    EXPECT_EQ(Difference(frames, Checksums(b, "0:v")), "") << "frames";
    const std::string sound = Checksums(a, "0:a");
    EXPECT_GT(sound.size(), 0u);
    EXPECT_EQ(Difference(sound, Checksums(b, "0:a")), "") << "sound";
    EXPECT_EQ(Duration(a), Duration(b));
  }

  std::string cluster_;
  bool running_ = false;
};

TEST_F(SlurmFarm, ChunksAssembleToTheRenderOfOneProcessAndAFailedTaskIsResumed) {
  // 10 s at 30000/1001 frames per second with a key frame every 40, and a tone.
  const std::string clip = Path("clip.mp4");
  ASSERT_EQ(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                  "testsrc2=size=64x48:rate=30000/1001 -f lavfi -i sine=frequency=440:d=10.01 "
                  "-t 10.01 -c:v libx264 -g 40 -pix_fmt yuv420p -c:a aac " +
                  ShellQuote(clip))
                .status,
            0);
  const std::vector<std::string> setup = {"--set", "Size=14",        "--set", "Magnification=250",
                                          "--set", "Center@0=10,10", "--set", "Center@299=54,38"};
  std::vector<std::string> render = {"render", VIZOREL_PLUGIN_PATH, "-i",     clip,
                                     "-o",     Path("single.mp4"),  "--quiet"};
  render.insert(render.end(), setup.begin(), setup.end());
  Ran r = Kvhost(render);
  ASSERT_EQ(r.status, 0) << r.err;

  auto farm = [&](const std::string& output, std::vector<std::string> more) {
    std::vector<std::string> args = {"farm", VIZOREL_PLUGIN_PATH, "-i",           clip,
                                     "-o",   Path(output),        "--chunk-size", "50"};
    args.insert(args.end(), setup.begin(), setup.end());
    args.insert(args.end(), more.begin(), more.end());
    return Kvhost(args);
  };
  {
    SCOPED_TRACE("six chunks on the cluster");
    r = farm("farm.mp4", {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("6 tasks for 6 chunks of 50 frames"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wrote " + Path("farm.mp4") + ": 300 frames in 6 chunks"),
              std::string::npos)
        << r.err;
    ExpectSameVideo(Path("farm.mp4"), Path("single.mp4"));
  }

  // A second farm whose chunk 2 fails on its first try, as on a node that lost its files, and
  // whose chunk 4 then has a frame cut short.
  const std::string work = Path("again.farm");
  r = farm("again.mp4", {"--script-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string script = work + "/job.sh";
  const std::string original = ReadBytes("again.farm/job.sh");
  const std::string lost =
      "[ \"$task\" != 2 ] || { echo \"kvhost: the plug-in is gone from this node\"; exit 1; }\n";
  std::string broken = original;
  const size_t exec = broken.find("exec ");
  ASSERT_NE(exec, std::string::npos);
  broken.insert(exec, lost);
  WriteBytes("again.farm/job.sh", broken);
  {
    SCOPED_TRACE("a task fails");
    r = farm("again.mp4", {"--resume"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chunk 2 (frames 100-149) is not complete: frame 100: no such file; log " +
                         work + "/logs/chunk-2.log: kvhost: the plug-in is gone from this node"),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("1 of 6 chunks not complete, so " + Path("again.mp4") + " was not assembled"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(Path("again.mp4")));
  }
  {
    SCOPED_TRACE("--resume completes it");
    WriteBytes("again.farm/job.sh", original);
    fs::resize_file(work + "/frames/frame.000210.tif", 20);
    const auto kept = fs::last_write_time(work + "/frames/frame.000200.tif");
    r = farm("again.mp4", {"--resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 tasks for 6 chunks of 50 frames"), std::string::npos) << r.err;
    EXPECT_EQ(fs::last_write_time(work + "/frames/frame.000200.tif"), kept);
    ExpectSameVideo(Path("again.mp4"), Path("single.mp4"));
  }
  {
    SCOPED_TRACE("Ctrl-C while waiting cancels the job");
    std::string command = "SLURM_CONF=" + ShellQuote(cluster_ + "/slurm.conf") + " " +
                          ShellQuote(KVHOST_PATH) + " farm " + ShellQuote(VIZOREL_PLUGIN_PATH) +
                          " -i " + ShellQuote(clip) + " -o " + ShellQuote(Path("stopped.mp4")) +
                          " --chunk-size 50 --tasks-at-once 1 2>" + ShellQuote(Path("stopped.txt"));
    r = Shell("(" + command + ") & farm=$!; for _ in $(seq 200); do grep -q 'farm: job' " +
              ShellQuote(Path("stopped.txt")) +
              " && break; sleep 0.05; done; kill -INT $farm; wait $farm; echo $?");
    EXPECT_EQ(r.out, "130\n");
    const std::string said = ReadBytes("stopped.txt");
    const size_t job = said.find("farm: job ");
    ASSERT_NE(job, std::string::npos) << said;
    const std::string id = said.substr(job + 10, said.find(':', job + 10) - job - 10);
    EXPECT_NE(said.find("interrupted: job " + id + " cancelled"), std::string::npos) << said;
    const std::string squeue = "SLURM_CONF=" + ShellQuote(cluster_ + "/slurm.conf") +
                               " squeue -h -t PENDING,RUNNING -j " + id;
    for (int i = 0; i < 50 && !Shell(squeue).out.empty(); ++i) ::usleep(100000);
    EXPECT_EQ(Shell(squeue).out, "");
    EXPECT_FALSE(fs::exists(Path("stopped.mp4")));
  }
}

// Where a frame's time is not a whole number of its ticks (23.976 a second) and where B-frames
// are packed in an AVI (Debian's opencv-doc, chunks starting on and between its key frames), the
// farm keeps every frame and its chunks start where one process reads: its output is that
// render's, frame for frame.
TEST_F(SlurmFarm, EveryFrameOfA23976ClipAndOfAPackedAviAsInOneProcess) {
  const std::string film = Path("film.mp4");
  ASSERT_EQ(Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                  "testsrc2=size=96x64:rate=24000/1001 -frames:v 271 -c:v libx264 -bf 3 -g 48 "
                  "-pix_fmt yuv420p " +
                  ShellQuote(film))
                .status,
            0);
  const std::string packed = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
  ASSERT_TRUE(fs::exists(packed)) << "scripts/install-deps installs opencv-doc";
  struct Case {
    std::string input;
    std::string name;
    int frames;
  } cases[] = {{film, "film-farm", 271}, {packed, "packed-farm", 270}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The AVI at a quarter of its size: its chunks' frames are many megabytes at full size.
    const std::vector<std::string> setup = {"--set", "Size=20", "--downsample", "1/4"};
    std::vector<std::string> render = {"render", VIZOREL_PLUGIN_PATH,          "-i",     c.input,
                                       "-o",     Path(c.name + "-single.mp4"), "--quiet"};
    render.insert(render.end(), setup.begin(), setup.end());
    Ran r = Kvhost(render);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> farm = {"farm", VIZOREL_PLUGIN_PATH,   "-i",           c.input,
                                     "-o",   Path(c.name + ".mp4"), "--chunk-size", "50"};
    farm.insert(farm.end(), setup.begin(), setup.end());
    r = Kvhost(farm);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("checking where the chunks start"), std::string::npos) << r.err;
    const std::string frames = Checksums(Path(c.name + ".mp4"), "0:v");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), c.frames);
    EXPECT_EQ(Difference(frames, Checksums(Path(c.name + "-single.mp4"), "0:v")), "");
  }
}

}  // namespace
}  // namespace kvhost
