// The job script's text.
#include "kvhost/farm/job_script.h"

#include <string_view>

#include "kvhost/core/text.h"
#include "kvhost/core/whole_file.h"

namespace kvhost::farm {

// Builds the bash text of a farm's array job and refuses values that text or sbatch could not
// carry. Both checks return one line for a person, or nothing when the value passes. JobScriptText
// calls neither and writes the log folder unquoted, so that path has to pass the check before. The
// path check compares bytes as unsigned, which lets the bytes of UTF-8 names, 0x80 and up,
// through.
std::string CheckScriptPath(const std::string& path, const char* what) {
  for (char c : path)
    if (c == '%' || c == '\\' || c == '"' || c == '\'' || static_cast<unsigned char>(c) <= ' ' ||
        c == '\x7f')
      return std::string(what) + " " + PrintableText(path) +
             ": holds a character Slurm's #SBATCH lines cannot carry (%, a quote, a backslash, "
             "white space or a control character); choose another with --work";
  return {};
}

std::string CheckSbatchOption(const std::string& option) {
  const std::string shown = "--sbatch=" + PrintableText(option, 100);
  if (std::string e = CheckNoControlCharacters(option, "--sbatch"); !e.empty()) return e;
  if (option.size() < 2 || option[0] != '-')
    return shown +
           ": not an sbatch option (they begin with -, value and all in one argument, as in "
           "--sbatch=--partition=render)";
  // Without '=' the whole option is the name. A short option can carry its value attached, so
  // "-a0-3" is caught by its first two characters; long names must match in full.
  const std::string_view name = std::string_view(option).substr(0, option.find('='));
  for (std::string_view ours : {"--array", "--wait", "--parsable", "-a", "-W"})
    if (name == ours || (ours.size() == 2 && name.substr(0, 2) == ours))
      return shown + ": the farm sets " + std::string(ours) + " itself";
  if (name == "--wrap")
    return shown + ": --wrap would run another command than the job script; edit job.sh instead";
  return {};
}

// Needs at least one chunk: task numbers start at 0, so 4 chunks give --array=0-3.
std::string JobScriptText(const JobScript& job) {
  const std::string last = std::to_string(job.chunks.size() - 1);
  std::string s = "#!/bin/bash\n";
  s += "# kvhost farm: a render in " + std::to_string(job.chunks.size()) +
       " chunks, one Slurm array task each.\n";
  s += "# kvhost farm submits it as `sbatch --array=0-" + last +
       " --wait job.sh` and, once every chunk's\n"
       "# frames are complete, assembles the output; run by hand, finish with the same kvhost "
       "farm\n"
       "# command and --resume. Edit freely: add #SBATCH lines (partition, time, memory), "
       "change the\n"
       "# render's options below. Each task renders with --resume: a task run again keeps the "
       "frames\n"
       "# it finished.\n";
  s += "#SBATCH --job-name=kvhost-farm\n";
  // Slurm replaces %a with the task number. sbatch stops reading #SBATCH lines at the first
  // command, so they all stand above "set -eu".
  s += "#SBATCH --output=" + job.logs + "/chunk-%a.log\n";
  s += "#SBATCH --cpus-per-task=" + std::to_string(job.cpusPerTask) + "\n";
  s += "set -eu\n\n";
  s += "kvhost=" + ShellQuoted(job.kvhost) + "\n";
  s += "plugin=" + ShellQuoted(job.plugin) + "\n";
  s += "setup=" + ShellQuoted(job.setup) + "\n";
  s += "input=" + ShellQuoted(job.input) + "\n";
  s += "frames=" + ShellQuoted(job.frames) + "\n\n";
  s += "# The frames of each chunk, by task number.\n";
  s += "chunks=(\n";
  // Quoting keeps a chunk's list one array element, so the element's index stays the task number.
  for (const std::string& c : job.chunks) s += "  " + ShellQuoted(c) + "\n";
  s += ")\n\n";
  s += "task=${SLURM_ARRAY_TASK_ID:?run this script as a Slurm array: sbatch --array=0-" + last +
       " job.sh}\n";
  s += "echo \"chunk $task: frames ${chunks[$task]} on $(hostname)\"\n";
  // exec puts the render in the shell's place, so its exit status becomes the task's.
  s += "exec \"$kvhost\" render \"$plugin\" --preset \"$setup\" -i \"$input\" -o \"$frames\" \\\n"
       "  --frames \"${chunks[$task]}\" --threads \"${SLURM_CPUS_PER_TASK:-" +
       std::to_string(job.cpusPerTask) + "}\" --resume" + (job.ownFrames ? " --no-links" : "") +
       "\n";
  return s;
}

}  // namespace kvhost::farm
