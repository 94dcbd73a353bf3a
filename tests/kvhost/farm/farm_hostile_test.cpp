// kvhost farm against a hostile work folder and hostile names: every case is refused with one
// line before anything is submitted, nothing runs that a name spells, and nothing outside the
// work folder is written. None needs a cluster: the refusals come before sbatch.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tests/kvhost/cli/render_cli.h"

namespace kvhost::media {
namespace {

namespace fs = std::filesystem;

// Both tests build on one clip and one bystander file. A farm folder is first written with
// --script-only, then tampered with, then met again by the farm or by a task's render, and the
// bystander's bytes show whether anything was written through a link.
class FarmHostile : public RenderCli {
 protected:
  void SetUp() override {
    RenderCli::SetUp();
    clip_ = Path("clip.mp4");
    // Twelve frames at the chunk size of 4 that Farm passes make three chunks, 0-3, 4-7 and 8-11,
    // so frame 5, where the links go, falls inside the middle one.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                           "testsrc2=size=64x48:rate=25 -frames:v 12 -pix_fmt yuv420p " +
                           ShellQuote(clip_))
                              .c_str()),
              0);
    // The file links point here; its text is compared after every run, so a write that followed a
    // link would show.
    WriteBytes("elsewhere.txt", "not the farm's");
  }
  ToolRun Farm(const std::string& input, const std::string& output, std::vector<std::string> more,
               const RunOptions& options = {}) {
    // Size=10 is also what puts the "10" into setup.json that one case below edits.
    std::vector<std::string> args = {"farm",   VIZOREL_PLUGIN_PATH, "-i", input,   "-o",
                                     output,   "--chunk-size",      "4",  "--set", "Size=10",
                                     "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return Kvhost(args, options);
  }
  std::string clip_;
};

TEST_F(FarmHostile, NamesAndWorkFoldersAreRefusedBeforeAnythingIsSubmitted) {
  // No --work is given in most cases, so work has to match the folder the farm derives from the
  // output: out.mp4 gives out.farm.
  const std::string out = Path("out.mp4"), work = Path("out.farm");
  // A farm whose folder is complete but for its frames, to resume.
  auto written = [&] { ASSERT_EQ(Farm(clip_, out, {"--script-only"}).status, 0); };
  // prepare runs inside the loop, not while the table is built, so each case damages a folder made
  // just for it.
  const struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string input, output;
    std::vector<std::string> more;
    const char* refusal;
  } cases[] = {
      {"a newline and a command in -i",
       [&] { fs::copy_file(clip_, Path("a\ntouch PWNED\n.mp4")); },
       Path("a\ntouch PWNED\n.mp4"),
       out,
       {"--script-only"},
       "-i \""},
      {"a newline in -o", [] {}, clip_, Path("out\ntouch PWNED\n.mp4"), {"--script-only"}, "-o \""},
      {"a newline in --work",
       [] {},
       clip_,
       out,
       {"--script-only", "--work", Path("w\ntouch PWNED")},
       "--work \""},
      {"a script as an sbatch option",
       [] {},
       clip_,
       out,
       {"--sbatch=/bin/touch"},
       "not an sbatch option"},
      {"a link where a frame goes",
       [&] {
         written();
         fs::create_symlink(Path("elsewhere.txt"), work + "/frames/frame.000005.tif");
       },
       clip_,
       out,
       {"--resume"},
       "frame.000005.tif: is a symbolic link"},
      {"the frames folder a link out",
       [&] {
         written();
         // fs::remove takes away a folder only when it is empty, which holds here because
         // --script-only has rendered no frames.
         fs::remove(work + "/frames");
         fs::create_directories(Path("outside"));
         fs::create_symlink(Path("outside"), work + "/frames");
       },
       clip_,
       out,
       {"--resume"},
       "frames: is a symbolic link"},
      {"the work folder a link",
       [&] {
         fs::create_directories(Path("outside"));
         fs::create_symlink(Path("outside"), work);
       },
       clip_,
       out,
       {"--script-only"},
       "out.farm: is a symbolic link"},
      {"setup.json edited since",
       [&] {
         written();
         std::string setup = ReadBytes("out.farm/setup.json");
         // The quotes are part of the match, so four characters replace four and the JSON stays
         // well formed; only the value differs. If "10" were not there, find would return npos and
         // replace would throw.
         setup.replace(setup.find("\"10\""), 4, "\"40\"");
         WriteBytes("out.farm/setup.json", setup);
       },
       clip_,
       out,
       {"--resume"},
       "setup.json: differs from the setup the farm recorded"},
      {"farm.json a FIFO",
       [&] {
         written();
         // mkfifo fails on a name that already exists, so the regular file goes first.
         fs::remove(work + "/farm.json");
         ASSERT_EQ(::mkfifo((work + "/farm.json").c_str(), 0600), 0);
       },
       clip_,
       out,
       {"--resume"},
       "farm.json: is a FIFO (named pipe)"},
      {"setup.json a FIFO",
       [&] {
         written();
         fs::remove(work + "/setup.json");
         ASSERT_EQ(::mkfifo((work + "/setup.json").c_str(), 0600), 0);
       },
       clip_,
       out,
       {"--resume"},
       "setup.json: is a FIFO (named pipe)"},
      {"job.sh a link",
       [&] {
         written();
         fs::remove(work + "/job.sh");
         fs::create_symlink(Path("elsewhere.txt"), work + "/job.sh");
       },
       clip_,
       out,
       {"--resume"},
       "job.sh: is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all on a link deletes the link and not its target, so the case that makes work itself
    // a link is cleared here too.
    fs::remove_all(work);
    fs::remove_all(Path("outside"));
    c.prepare();
    // `timeout`: a FIFO must not hold the run.
    const ToolRun r = Farm(c.input, c.output, c.more, RunOptions().In(Path("")).Timeout(20));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    // The names in the first cases hold two newlines each or one, so a message that printed them
    // raw would count more than one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The run's working folder is the scratch folder, so a touch PWNED run from a name would leave
    // its file here.
    EXPECT_FALSE(fs::exists(Path("PWNED")));
    EXPECT_EQ(ReadBytes("elsewhere.txt"), "not the farm's");
    // is_empty throws on a missing path, and just two cases create this folder, hence the exists
    // test first.
    EXPECT_TRUE(!fs::exists(Path("outside")) || fs::is_empty(Path("outside")));
  }
}

// Render is called directly, so the farm's own look at the folder never happens and the refusal
// has to come from the render.
TEST_F(FarmHostile, ATaskWritesNoFrameThroughALinkPutThereAfterTheFarmLooked) {
  // The task's own render, as job.sh runs it, meets a link the farm's checks did not see.
  ASSERT_EQ(Farm(clip_, Path("out.mp4"), {"--script-only"}).status, 0);
  const std::string job = ReadBytes("out.farm/job.sh");
  // Ties the hand-written command below to the real script: if job.sh stopped ending a line with
  // these flags, this test would no longer stand for a task.
  ASSERT_NE(job.find("--resume --no-links\n"), std::string::npos) << job;
  fs::create_symlink(Path("elsewhere.txt"), Path("out.farm/frames/frame.000005.tif"));
  // Frames 4-7 are the second chunk, so the link is met at its second frame, after the render has
  // begun on a range that starts with an ordinary name.
  const ToolRun r =
      Render({"-i", clip_, "-o", Path("out.farm/frames/frame.%06d.tif"), "--frames", "4-7",
              "--preset", Path("out.farm/setup.json"), "--resume", "--no-links"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(Path("out.farm/frames/frame.000005.tif") + ": is a symbolic link"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadBytes("elsewhere.txt"), "not the farm's");
}

}  // namespace
}  // namespace kvhost::media
