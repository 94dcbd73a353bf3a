// kvhost farm: a render cut into chunks and run as a Slurm job array, its frames checked and its
// output assembled (kvhost/farm/farm_run). Takes render's setup options, so a render command
// becomes a farm command by its name and a chunk size. Linux only, like render.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "kvhost/cli/session.h"
#include "kvhost/cli/setup_options.h"
#include "kvhost/cli/subcommands.h"
#include "kvhost/farm/farm_run.h"
#include "kvhost/tool/interrupt.h"

namespace kvhost::cli {

namespace {

// Turns the farm command line into one farm::FarmOptions and one call of farm::RunFarm, which does
// the work. SetupFarm binds the options to a shared Options and returns a closure; main calls it
// after parsing, and Run's result becomes the exit status. Run refuses bad values first, then
// starts the plug-in session, reads the setup into a preset and hands RunFarm the options, the
// engine and that preset. The order matters: the preset is built from the running engine's lookup,
// and the session is stopped only after RunFarm has returned.
struct Options : SetupOptions {
  std::string plugin;
  std::string input;
  std::string output;
  // 0 is below the smallest size Run accepts, so it can't pass for a real chunk size.
  int64_t chunkSize = 0;
  std::string work;
  std::string scheduler = "slurm";
  int32_t tasksAtOnce = 0;
  // 0 means the option was not given; Run lets it through for that reason.
  int32_t cpusPerTask = 0;
  std::vector<std::string> sbatch;
  bool scriptOnly = false;
  bool resume = false;
  bool quiet = false;
  tool::EncodeOptions encode;
};

// A raw string, so the backslash that continues an example's shell line and its line breaks print
// as they stand. The %04d patterns survive too, because main prints help as an argument of "%s",
// not as the format.
constexpr const char* Footer = R"(Examples:
  kvhost farm Vizorel.kvx -i clip.mp4 -o out.mp4 --chunk-size 250 --set Size=80
  kvhost farm Vizorel.kvx -i clip.mp4 -o out.mp4 --chunk-size 250 --set Size=80 --resume
  kvhost farm Vizorel.kvx -i shots/f.%04d.exr -o out/f.%04d.png --chunk-size 100 \
      --cpus-per-task 8 --tasks-at-once 20 --sbatch=--partition=render --sbatch=--time=2:00:00
  kvhost farm Vizorel.kvx -i clip.mp4 -o out.mp4 --chunk-size 250 --script-only

The job's frames are cut into chunks of --chunk-size frames, in order; array task i renders
chunk i with kvhost render --resume, to the output's own pattern for a sequence, else to
WORK/frames/frame.NNNNNN.tif. The job script, WORK/job.sh, is plain bash: read it, edit it (its
#SBATCH lines, the render's options), submit it yourself (--script-only says how). sbatch --wait
holds the run until the tasks end; then every frame must be there at the size it renders at
(its header, and bytes enough for its pixels; the tasks wrote each whole or not at all), and
only then is a video output assembled: the frames, each decoded on the way (one that does not
decode stops it), as render writes them (its encoder, each frame held for its own time, resized
layers in one), at the source's rate, with its sound. A resumed run decodes every frame whole
before it picks the chunks to run again. A chunk that is not complete is named with its frames, its first bad frame and the last line of its log (WORK/logs/chunk-N.log);
the same command with --resume then runs only the chunks not complete, and each task keeps the
frames it finds complete. WORK is kvhost's own: made and read with no link followed, a link
or a FIFO in it refused, names in job.sh only quoted, a path with a control character refused,
and a resume refuses a setup.json edited since. WORK defaults to the output's name with ".farm" beside it; every
path reaches the tasks as an absolute path, so the nodes must see the same files. Ctrl-C while
waiting cancels the job (scancel). --codec and --crf choose the assembled video's encoder, as
render's do; --pixel-order reaches every task with the setup. Scatter's noise depends on the
frames rendered before it in the same process, so a farm's Scatter frames differ from a render's
in one process (each is repeatable run to run); every other setting gives the same frames.
)";

int Run(const Options& o) {
  farm::FarmOptions farm;
  // farm.rateNum and farm.rateDen are passed to be filled in by the check; nothing else in Run
  // sets them.
  if (std::string e = CheckSetupOptions(o, farm.rateNum, farm.rateDen); !e.empty()) return Fail(e);
  if (std::string e = tool::CheckEncodeOptions(o.encode); !e.empty()) return Fail(e);
  farm.encode = o.encode;
  // The comparison is exact, so "Slurm" with a capital is refused as well.
  if (o.scheduler != "slurm")
    return Fail("--scheduler " + o.scheduler + ": only slurm is known (sbatch --array)");
  if (o.chunkSize < 1) return Fail("--chunk-size: expected a number of frames, 1 or more");
  if (o.tasksAtOnce < 0) return Fail("--tasks-at-once: expected 0 (no limit) or more");
  // 0 has to pass because it is the default of an option not given. 1024 is the last value
  // accepted; 1025 and -1 are refused.
  if (o.cpusPerTask < 0 || o.cpusPerTask > 1024) return Fail("--cpus-per-task: expected 1 to 1024");
  std::error_code ec;
  // On Linux this link names the running executable whatever argv[0] or the current folder was, so
  // the tasks can start the same kvhost from elsewhere. The error_code overload reports a failure
  // in ec instead of throwing, so ec is tested before the path is used.
  farm.kvhost = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Fail("cannot tell where kvhost itself is (" + ec.message() + ")");
  farm.plugin = o.plugin;
  farm.input = o.input;
  farm.output = o.output;
  farm.work = o.work;
  farm.chunkSize = o.chunkSize;
  farm.tasksAtOnce = o.tasksAtOnce;
  farm.cpusPerTask = o.cpusPerTask;
  farm.sbatch = o.sbatch;
  farm.scriptOnly = o.scriptOnly;
  farm.resume = o.resume;
  // Under --quiet, note stays unset and progress lines are dropped; warn is set either way, so
  // warnings still show.
  if (!o.quiet) farm.note = [](const std::string& line) { Note("farm: " + line); };
  farm.warn = Warn;

  // Comes before the session and the job, so a Ctrl-C is already caught by the time RunFarm waits
  // on the tasks. Run then learns of it from outcome.signal.
  tool::CatchInterrupts();
  Session session;
  if (std::string e = session.Start(o.plugin, true); !e.empty()) return Fail(e);
  engine::Preset preset(session.engine().Lookup());
  if (std::string e = ApplySetup(o, session.engine(), preset); !e.empty()) return Fail(e);
  const farm::FarmOutcome outcome = farm::RunFarm(farm, session.engine(), preset);
  // These lines only name the chunks. Fail's return value is dropped here, and the exit status is
  // taken from outcome.error below.
  for (const std::string& chunk : outcome.failedChunks) Fail(chunk);
  int status = 0;
  if (!outcome.error.empty()) status = Fail(outcome.error);
  // The shell's convention for a run ended by a signal: SIGINT is 2 and gives 130, SIGTERM is 15
  // and gives 143. It replaces any status set above, and the summary and the misbehaviour check
  // are skipped.
  if (outcome.signal != 0) {
    session.Stop();
    return 128 + outcome.signal;
  }
  if (status == 0 && !o.quiet) Note(outcome.summary);
  // Stop stands first in the condition so that the session is stopped after a failure too; with
  // the operands swapped, a nonzero status would skip the call. An earlier failure keeps its own
  // status.
  if (session.Stop() > 0 && status == 0) {
    Warn("the plug-in misbehaved while the frames were checked");
    status = 1;
  }
  return status;
}

}  // namespace

// CLI11 keeps references to the bound fields and writes them during the parse, after this function
// has returned. The closure shares ownership of Options, and main holds the closure until the run,
// so the fields outlive the parse.
std::function<int()> SetupFarm(CLI::App& command) {
  auto o = std::make_shared<Options>();
  // CheckPluginFile runs during the parse, so a bad path is a parse error, which main reports with
  // exit status 2 before Run is called.
  command.add_option("PLUGIN", o->plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  command.add_option("-i,--input", o->input, "as render's: a still, a sequence or a video")
      ->type_name("IN")
      ->required();
  command
      .add_option("-o,--output", o->output,
                  "a video (out.mp4), assembled once every chunk is complete, or a numbered "
                  "sequence (out/f.%04d.png), which the tasks write themselves")
      ->type_name("OUT")
      ->required();
  command.add_option("--chunk-size", o->chunkSize, "frames per chunk, one array task each: 250")
      ->type_name("N")
      ->required();
  AddSetupOptions(command, *o);
  AddEncodeOptions(command, o->encode);
  command
      .add_option("--work", o->work,
                  "the work folder: job script, setup, chunks' frames, logs (default: beside "
                  "OUT, OUT's name with .farm); the nodes must see it")
      ->type_name("DIR");
  command.add_option("--scheduler", o->scheduler, "the scheduler: slurm (the only one)")
      ->type_name("NAME");
  command
      .add_option("--tasks-at-once", o->tasksAtOnce,
                  "at most this many tasks running at once (sbatch --array=...%N); default: as "
                  "many as the cluster runs")
      ->type_name("N");
  command
      .add_option("--cpus-per-task", o->cpusPerTask,
                  "CPUs Slurm gives each task, and the threads of its render (default: "
                  "--threads, else 1)")
      ->type_name("N");
  // By default CLI11 lets a vector option take the plain arguments after it as further values.
  // With allow_extra_args(false) each --sbatch takes one value, and repeating the option appends:
  // --sbatch=--partition=render --sbatch=--time=2:00:00 gives two entries.
  command
      .add_option("--sbatch", o->sbatch,
                  "one more sbatch option, as one argument: --sbatch=--partition=render "
                  "(not --array, --wait or --parsable, which the farm sets, nor --wrap)")
      ->type_name("OPTION")
      ->allow_extra_args(false);
  command.add_flag("--script-only", o->scriptOnly,
                   "write the work folder and the job script, submit nothing, and say how");
  command.add_flag("--resume", o->resume,
                   "carry on in the work folder of an earlier run of the same farm: run only "
                   "the chunks not complete, keep their complete frames, then assemble");
  command.add_flag("-q,--quiet", o->quiet, "only warnings and errors");
  command.footer(Footer);
  return [o]() { return Run(*o); };
}

}  // namespace kvhost::cli
