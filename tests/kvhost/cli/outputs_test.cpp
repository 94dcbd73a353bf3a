// What kvhost render leaves on disk when things go wrong around it: an output that is an input,
// something other than a file in the way, links, a full disk (a real small tmpfs), Ctrl-C and
// SIGTERM in the middle of a job (under a real terminal too); and the lines it prints: the
// warnings, the closing summary, the refusals that name their limits.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "kvhost/media/video.h"
#include "tests/kvhost/cli/render_cli.h"

// Runs the kvhost program and judges it from outside, by its exit status, the text it prints and
// the files it leaves in the scratch folder. Many tests hold a table of cases and run each row
// through Render or Kvhost; refusals are then checked by comparing Snapshot before and after, and
// finished or failed jobs by asking TemporaryFiles for leftovers. The full-disk tests mount a
// SmallDisk inside the scratch folder. The two interrupt tests start the program themselves, with
// posix_spawn or forkpty, because they must act on it while it is still running; environ is passed
// to the first of these.
extern char** environ;

namespace kvhost::media {
namespace {

namespace fs = std::filesystem;

// Every file under the scratch folder with its bytes (links as their target's name), so a
// refused job can be shown to have changed nothing at all.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by path relative to root, so two snapshots compare with == and a file added, removed,
  // renamed or rewritten makes them differ.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    const std::string name = fs::relative(p, root).string();
    // Does not follow links, so a link to a FIFO is recorded as a link and a link whose target is
    // absent is no error.
    const fs::file_status s = fs::symlink_status(p);
    if (fs::is_symlink(s))
      files[name] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_regular_file(s)) {
      // Only regular files are opened. Opening a FIFO to read would block until a writer came.
      std::ifstream in(p, std::ios::binary);
      files[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // The type alone is kept for folders, FIFOs, sockets and devices, which is enough to show
      // that one was replaced by a file.
      files[name] = "(type " + std::to_string(static_cast<int>(s.type())) + ")";
    }
  }
  return files;
}

// Looks for .kvtmp anywhere in a file name, in subfolders too. An empty result shows that a job
// tidied up; a non-empty one serves the interrupt test as the sign that a video is being written.
std::vector<std::string> TemporaryFiles(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (it->path().filename().string().find(".kvtmp") != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

// Counts newlines, so 1 means a single line that was properly ended; text without a final newline
// would count as 0.
size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class Outputs : public RenderCli {
 protected:
  // A failed ASSERT leaves only this function, not the test that called it, so Clip and Noise
  // still return their path and the test runs on with the failure recorded.
  void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // A clip made by ffmpeg: a test card, or noise that no encoder squeezes small.
  std::string Clip(const std::string& name, const std::string& size, double seconds,
                   bool noise = false) {
    // The test card runs at 25 frames a second and the noise at 10, so 0.4 s of test card is 10
    // frames. The noise changes from frame to frame, which leaves the encoder little to predict
    // from.
    const std::string source = noise ? "color=gray:s=" + size + ":r=10,noise=alls=100:allf=t"
                                     : "testsrc=size=" + size + ":rate=25";
    // yuv420p halves the colour planes both ways, so the width and height passed in size must be
    // even.
    Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source + " -t " +
        std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p " + ShellQuote(Path(name)));
    return Path(name);
  }
  // A picture made by oiiotool: noise that keeps every encoder's output large.
  std::string Noise(const std::string& name, int size) {
    // The raw picture takes size x size x 4 bytes: 262144 for 256 and 65536 for 128. The full-disk
    // tests choose their disk sizes against these.
    const std::string side = std::to_string(size);
    Run("oiiotool --pattern noise " + side + "x" + side + " 4 -d uint8 -o " +
        ShellQuote(Path(name)));
    return Path(name);
  }
};

// ---- an output that is an input ---------------------------------------------------------

TEST_F(Outputs, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsRead) {
  const std::string in = Layer("in.png");
  Clip("clip.mp4", "64x48", 0.4);
  Layer("f.0001.png");
  Layer("f.0002.png");
  Layer("s0.png");
  Layer("s10.png");
  fs::create_symlink("in.png", Path("link.png"));
  fs::create_hard_link(in, Path("hard.png"));
  // Only frame 1 of the "--frames 0-1" case lands on this link. Frame 0 has a free name, so the
  // unchanged snapshot shows that later frames are checked before the first is written.
  fs::create_symlink("in.png", Path("o.1.png"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // In the row from s%d.png to s1%d.png no frame overwrites itself, but frame 0 goes to s10.png,
  // which is the input of frame 10. Comparing the two patterns, or each frame with its own output
  // only, would miss it.
  const std::vector<Case> cases = {
      {"the same path", {"-i", in, "-o", in}},
      {"through ./", {"-i", in, "-o", Path("./in.png")}},
      {"a link to it", {"-i", in, "-o", Path("link.png")}},
      {"a hard link of it", {"-i", in, "-o", Path("hard.png")}},
      {"a video onto itself", {"-i", Path("clip.mp4"), "-o", Path("./clip.mp4")}},
      {"a sequence onto itself", {"-i", Path("f.%04d.png"), "-o", Path("f.%04d.png")}},
      {"a sequence onto #### of it", {"-i", Path("f.%04d.png"), "-o", Path("f.####.png")}},
      {"a frame onto another frame", {"-i", Path("s%d.png"), "-o", Path("s1%d.png")}},
      {"a later frame linked to it",
       {"-i", in, "-o", Path("o.%d.png"), "--frames", "0-1", "--set", "Size=5"}},
  };
  // Taken once for all rows: each must leave the folder exactly as it was, so the state before the
  // first row is also the state before every later one.
  const auto before = Snapshot(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = Render(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_), before);
  }
}

// ---- what stands at the output ----------------------------------------------------------

TEST_F(Outputs, WhatIsNotARegularFileIsNeverReplaced) {
  const std::string in = Layer("in.png");
  ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Path("fifo.mp4").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0644), 0);
  fs::create_directory(Path("folder.png"));
  // Stands in the way of frame 1 only; s.0.png is free, and the snapshot shows that it is not
  // written before the refusal.
  fs::create_directory(Path("s.1.png"));
  fs::create_symlink("fifo.png", Path("tofifo.png"));
  // It is bind that makes the socket's node in the folder. Nothing listens on it, since only the
  // type of the node matters here.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Path("socket.png");
  // sun_path is a fixed array. Strictly less leaves room for the ending null, so the strcpy below
  // stays within it even when the scratch folder has a long path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A device of our own (the null device's numbers): if a refusal ever failed, only this node
  // would be replaced, never the machine's /dev/null.
  const bool device = ::mknod(Path("device.png").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  std::vector<Case> cases = {
      {"a FIFO", {"-i", in, "-o", Path("fifo.png")}, "is a FIFO"},
      {"a folder", {"-i", in, "-o", Path("folder.png")}, "is a folder"},
      {"a socket", {"-i", in, "-o", Path("socket.png")}, "is a socket"},
      {"a link to a FIFO", {"-i", in, "-o", Path("tofifo.png")}, "leads to"},
      {"a sequence frame that is a folder",
       {"-i", in, "-o", Path("s.%d.png"), "--frames", "0-1"},
       "is a folder"},
      {"a video over a FIFO", {"-i", in, "-o", Path("fifo.mp4")}, "is a FIFO"},
      {"a preset over a FIFO", {"--save-preset", Path("fifo.json")}, "is a FIFO"},
      {"a preset over a folder", {"--save-preset", Path("folder.png")}, "is a folder"},
      {"a preset over the input",
       {"-i", in, "-o", Path("o.png"), "--save-preset", in},
       "write the preset elsewhere"},
  };
  // Making a device node needs a privilege the test may lack, so these rows join the table only
  // when mknod worked.
  if (device) {
    cases.push_back({"a device", {"-i", in, "-o", Path("device.png")}, "is a device"});
    cases.push_back({"a preset over a device", {"--save-preset", Path("device.png")}, "a device"});
  }
  // Must come after all the nodes above are made, or the comparisons would report them as changes.
  const auto before = Snapshot(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = Render(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_), before);
  }
  ::close(sock);
  // Comes last so that the other rows have run by then. The skip only marks the missing device
  // rows and does not hide a failure recorded above.
  if (!device) GTEST_SKIP() << "mknod is not allowed here: the device cases did not run";
}

TEST_F(Outputs, LinksAreWrittenThroughToTheFileTheyPointAt) {
  const std::string in = Layer("in.png");
  Clip("clip.mp4", "64x48", 0.4);
  fs::create_directory(Path("real"));
  // Only 8 pixels wide, so the width of 64 read at the end proves that the render through
  // still.png replaced this very file.
  Layer("real/old.png", 8, 8);
  struct Case {
    const char* what;
    const char* link;
    const char* target;  // under real/
    std::vector<std::string> args;
  };
  // The row for q.0.png gives a single still a numbered output, which is written as frame 0. Its
  // target is named differently, q0.png, so the name must come from following the link.
  const std::vector<Case> cases = {
      {"onto an existing file", "still.png", "old.png", {"-i", in, "-o", Path("still.png")}},
      {"to a file not made yet", "new.png", "new.png", {"-i", in, "-o", Path("new.png")}},
      {"a sequence frame", "q.0.png", "q0.png", {"-i", in, "-o", Path("q.%d.png")}},
      {"a video", "v.mp4", "v.mp4", {"-i", Path("clip.mp4"), "-o", Path("v.mp4")}},
      {"a preset", "p.json", "p.json", {"--save-preset", Path("p.json"), "--set", "Size=9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link text is relative to the folder the link is in. Except for old.png the target does
    // not exist yet, so the link dangles until the render creates the file.
    fs::create_symlink(std::string("real/") + c.target, Path(c.link));
    const ToolRun r = Render(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Writing a temporary file and renaming it over the link's own name would turn the link into a
    // regular file; this check catches that.
    EXPECT_TRUE(fs::is_symlink(Path(c.link)));
    ASSERT_TRUE(fs::is_regular_file(Path(std::string("real/") + c.target)));
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
  }
  EXPECT_EQ(Read("real/old.png").Width(), 64);
  VideoInfo info;
  EXPECT_EQ(ProbeVideo(Path("real/v.mp4"), info), "");
  EXPECT_NE(ReadBytes("real/p.json").find("\"Size\""), std::string::npos);
}

// ---- a full disk ------------------------------------------------------------------------

// A tmpfs of `size` mounted over a folder for the length of a test; skipped where mounting is
// not allowed (a container without the right to).
class SmallDisk {
 public:
  // Creates the folder even when the mount then fails. The caller must ask Mounted() before
  // writing, since otherwise the folder is ordinary disk without the size limit.
  SmallDisk(const std::string& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    // Keeps the reason at once, because any later library call may change errno.
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // A detached unmount succeeds even if some process still has a file open there. As a local of
    // the test, the disk goes before the fixture does.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(Outputs, AFullDiskFailsEveryFormatAndLeavesTheOldFile) {
  // Both inputs are made outside the small disk, which could not hold them. The picture alone is
  // 262144 bytes raw against the 65536 of the disk.
  const std::string noise = Noise("noise.png", 256);
  const std::string clip = Clip("noise.mp4", "320x240", 1.0, true);
  const SmallDisk disk(Path("disk"), "64k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  // Each existing file is small and good; the job's output would not fit.
  for (const char* name : {"o.png", "o.jpg", "o.tif", "o.exr"}) {
    SCOPED_TRACE(name);
    const std::string out = Path(std::string("disk/") + name);
    ASSERT_EQ(WriteImage(out, Image(8, 8)), "");
    // The exact bytes are kept, not just the size, so an old file that was truncated and partly
    // rewritten would be noticed.
    const std::string good = ReadBytes(std::string("disk/") + name);
    const ToolRun r = Render({"-i", noise, "-o", out});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(out + ": cannot write: No space left on device"), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadBytes(std::string("disk/") + name), good);
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
    // Frees the room again, so each format begins with an empty disk and its small file can be
    // written.
    fs::remove(out);
  }
  // One frame a second for one second gives a video of a single plain frame, small enough to fit
  // and to leave something worth keeping.
  Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=red:s=16x16:r=1 -t 1 -c:v libx264 " +
      ShellQuote(Path("disk/o.mp4")));
  const std::string good = ReadBytes("disk/o.mp4");
  const ToolRun r = Render({"-i", clip, "-o", Path("disk/o.mp4")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  // The path and the reason are looked for separately, so the video's message may have other words
  // between them, unlike the fixed wording asked of stills.
  EXPECT_NE(r.err.find(Path("disk/o.mp4")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes("disk/o.mp4"), good);
  EXPECT_TRUE(TemporaryFiles(dir_).empty());
}

TEST_F(Outputs, AFullDiskEndsASequenceWithTheFramesBeforeItComplete) {
  const std::string noise = Noise("noise.png", 128);
  // A 128 x 128 frame of four 8-bit channels is 65536 bytes raw, so 256k holds four at that size.
  // Noise hardly compresses, so the disk fills within the first few of the nine frames.
  const SmallDisk disk(Path("disk"), "256k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  ASSERT_EQ(WriteImage(Path("disk/f.0005.png"), Image(8, 8)), "");
  const std::string good = ReadBytes("disk/f.0005.png");
  const ToolRun r = Render({"-i", noise, "-o", Path("disk/f.%04d.png"), "--frames", "1-9"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  // "... /disk/f.000N.png: cannot write: No space left on device"
  const size_t said = r.err.find(".png: cannot write: No space left on device");
  // said is where ".png" begins, so the six characters before it are "f.000" and the frame's
  // digit. For f.0004.png the digit at said - 1 is 4. The test said >= 6 must come first, as the
  // subtraction would otherwise wrap.
  ASSERT_TRUE(said != std::string::npos && said >= 6 && r.err.compare(said - 6, 5, "f.000") == 0 &&
              std::isdigit(r.err[said - 1]))
      << r.err;
  const int stopped = r.err[said - 1] - '0';
  // Past frame 5 the existing file would have been overwritten in the normal way, and the check
  // that it is untouched would mean nothing.
  ASSERT_LE(stopped, 5) << "the disk should fill before the existing frame 5";
  for (int f = 1; f <= 9; ++f) {
    SCOPED_TRACE(f);
    const std::string name = "disk/f.000" + std::to_string(f) + ".png";
    if (f < stopped)
      EXPECT_EQ(Read(name).Width(), 128);  // complete
    else if (f == 5)
      EXPECT_EQ(ReadBytes(name), good);  // the existing frame untouched
    else
      EXPECT_FALSE(fs::exists(Path(name)));  // failed or never tried: no file
  }
  EXPECT_TRUE(TemporaryFiles(dir_).empty());
}

// ---- interrupted --------------------------------------------------------------------------

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  // Reads Linux's /proc, where each process has a folder named by its number and a stat line of
  // the form "pid (name) state parent ...".
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries with anything but digits in their name, such as "self" or "meminfo", are not
    // processes of their own.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in brackets may itself hold spaces and brackets, so the fields are counted from the
    // last ')'. From "812 (a) b) S 640" this leaves " S 640", hence state S and parent 640. A
    // process that ended since the listing gives an empty line and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      children.push_back(std::stoi(name));
  }
  return children;
}

// Asks about every 20 ms and returns false once the time is up, without asking again. The steady
// clock keeps the limit right if the system time is changed. done may have side effects: the
// terminal test reads its output in it.
bool WaitUntil(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Outputs, AnInterruptRemovesTheUnfinishedVideoAndKeepsFinishedFrames) {
  // 30 seconds at 25 frames a second is 750 frames, long enough for the job to be still running
  // when the signal arrives.
  const std::string clip = Clip("long.mp4", "320x240", 30);
  fs::create_directory(Path("seq"));
  struct Case {
    const char* what;
    std::string output;
    int signal;
    std::function<bool()> midway;  // the job is under way
  };
  // The two kinds of output need different signs of progress: a video exists only as a temporary
  // file until it is complete, while a sequence shows its finished frames. Waiting for f.0003.png
  // means that frames 0 to 2 are there, which the count of at least 3 at the end relies on.
  const std::vector<Case> cases = {
      {"a video, SIGINT", Path("o.mp4"), SIGINT, [&] { return !TemporaryFiles(dir_).empty(); }},
      {"a video, SIGTERM", Path("o.mp4"), SIGTERM, [&] { return !TemporaryFiles(dir_).empty(); }},
      {"a sequence, SIGTERM", Path("seq/f.%04d.png"), SIGTERM,
       [&] { return fs::exists(Path("seq/f.0003.png")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args = {
        KVHOST_PATH, "render", VIZOREL_PLUGIN_PATH, "--quiet", "-i", clip, "-o",
        c.output,    "--set",  "Scaling=Soft"};
    // Holds pointers into the strings of args, which must therefore stay unchanged until the spawn
    // is done. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to a file and not a pipe, so the job cannot block on a full pipe while the
    // test is busy waiting for it.
    posix_spawn_file_actions_addopen(&actions, 2, Path("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, KVHOST_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitUntil(c.midway)) << ReadBytes("stderr.txt");
    // Must be read before the signal: once the job has ended, its children get another parent and
    // could no longer be found through pid.
    const std::vector<pid_t> ffmpeg = ChildrenOf(pid);
    EXPECT_FALSE(ffmpeg.empty());
    ASSERT_EQ(::kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The job has to catch the signal and exit by itself, not die of it. The status is then 128
    // plus the signal's number: 130 for SIGINT (2), 143 for SIGTERM (15).
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    const std::string err = ReadBytes("stderr.txt");
    EXPECT_EQ(Lines(err), 1u) << err;
    EXPECT_EQ(err.rfind("kvhost: interrupted: " + c.output + " not written", 0), 0u) << err;
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not yet waited for still exists in this sense.
    for (pid_t child : ffmpeg) EXPECT_NE(::kill(child, 0), 0) << "ffmpeg " << child << " runs on";
    EXPECT_TRUE(TemporaryFiles(dir_).empty());
    fs::remove(Path("stderr.txt"));
  }
  EXPECT_FALSE(fs::exists(Path("o.mp4")));
  // The frames before the one named are complete; none after it was begun.
  std::vector<std::string> frames;
  for (const auto& e : fs::directory_iterator(Path("seq"))) frames.push_back(e.path().string());
  // A directory is listed in no fixed order. The numbers are padded to four digits, so sorting the
  // names also sorts the frames.
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 3u);
  // The i-th name must be frame i, counted from 0, so a gap or a stray file shifts the list and
  // fails the comparison.
  for (size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seq/f.%04zu.png", i);
    EXPECT_EQ(frames[i], Path(name));
    EXPECT_EQ(Read(name).Width(), 320) << name;
  }
}

TEST_F(Outputs, CtrlCAtATerminalEndsTheProgressLineAndTheJob) {
  const std::string clip = Clip("long.mp4", "320x240", 30);
  int terminal = -1;
  // Gives the child a terminal of its own as its controlling one, with standard input, output and
  // error all on it. That is why the byte written later reaches the job as SIGINT, and why
  // terminal carries everything it prints.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) GTEST_SKIP() << "no terminal to be had here: " << std::strerror(errno);
  if (pid == 0) {
    ::execl(KVHOST_PATH, KVHOST_PATH, "render", VIZOREL_PLUGIN_PATH, "-i", clip.c_str(), "-o",
            Path("o.mp4").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string shown;
  // Returns true only if it read something. False means either silence for the given time or a
  // terminal closed at the other end, which Linux reports as a read error.
  auto readSome = [&](int milliseconds) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) return false;  // the terminal closed with the job
    shown.append(buf, static_cast<size_t>(n));
    return true;
  };
  // The " fps" of the progress line shows that frames are being rendered. The text is collected in
  // shown because the phrase may be split over two reads.
  ASSERT_TRUE(WaitUntil([&] {
    readSome(20);
    return shown.find(" fps") != std::string::npos;
  })) << shown;
  ASSERT_EQ(::write(terminal, "\x03", 1), 1);  // Ctrl-C, as the terminal sends it
  // Reads on until the job closes the terminal or is silent for 10 seconds. This comes before
  // waitpid, since a job blocked on a full terminal buffer would never end.
  while (readSome(10000)) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(terminal);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  EXPECT_EQ(WEXITSTATUS(status), 130) << shown;
  const size_t line = shown.find("kvhost: interrupted: " + Path("o.mp4") + " not written");
  ASSERT_NE(line, std::string::npos) << shown;
  // The terminal sends a newline as "\r\n", so a closed progress line still leaves '\n' as the
  // last byte before the message.
  EXPECT_EQ(shown[line - 1], '\n') << "the progress line was left open: " << shown;
  EXPECT_TRUE(TemporaryFiles(dir_).empty());
  EXPECT_FALSE(fs::exists(Path("o.mp4")));
}

// ---- what render says ---------------------------------------------------------------------

TEST_F(Outputs, WarningsNameTheControlAndTheRenderGoesOn) {
  const std::string in = Layer("in.png");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* warning;  // empty: none
  };
  // In the row keyed on later, Link is None at frame 0 and takes value 2 at frame 2, so the
  // warning names frame 2. Frame 3 has the same conflict, yet a single line is expected for the
  // whole job.
  const std::vector<Case> cases = {
      {"Resize Layer while Link is set",
       {"--set", "Resize Layer=on", "--set", "Link=Size To Magnification"},
       "Resize Layer is greyed while Link is Size To Magnification (frame 0)"},
      {"Resize Layer set before Link",
       {"--set", "Link=Size & Feather To Magnification", "--set", "Resize Layer=on"},
       "Resize Layer is greyed while Link is Size & Feather To Magnification (frame 0)"},
      {"Link keyed on later",
       {"--set", "Resize Layer=on", "--set", "Link@0=None", "--set", "Link@2=2", "--frames", "0-3"},
       "Resize Layer is greyed while Link is Size To Magnification (frame 2)"},
      {"Resize Layer while Link is None", {"--set", "Resize Layer=on"}, ""},
      {"unequal downsample ratios",
       {"--downsample", "1/2x1/4"},
       "by the horizontal ratio alone, so the framing differs vertically"},
      {"equal downsample ratios", {"--downsample", "1/2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A range of frames needs an output name with a number in it; the other rows share out.png.
    const bool frames = std::find(c.args.begin(), c.args.end(), "--frames") != c.args.end();
    std::vector<std::string> args = {"-i", in, "-o", Path(frames ? "k.%d.png" : "out.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = Render(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (*c.warning == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("kvhost: warning: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(fs::exists(Path("out.png")));
  // Frame 3 is the last of 0-3 and comes after the frame warned about, so the job did not stop at
  // the warning.
  EXPECT_TRUE(fs::exists(Path("k.3.png")));
}

TEST_F(Outputs, SuccessEndsWithOneLineOfWhatWasWritten) {
  const std::string in = Layer("in.png");
  Layer("f.1.png");
  Layer("f.2.png");
  Layer("f.3.png");
  Clip("clip.mp4", "64x48", 0.4);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
    const char* frames;  // what follows "wrote OUTPUT: "
  };
  // The sequence keeps its input's numbers, 1 to 3. The clip has 0.4 x 25 = 10 frames. The resized
  // row leaves out its size, which is compared with the written file further down.
  const std::vector<Case> cases = {
      {"a still", {"-i", in}, Path("o.png"), "1 frame, 64x48, "},
      {"a resized layer",
       {"-i", in, "--set", "Resize Layer=on", "--set", "Size=40", "--set", "Center=10,10"},
       Path("r.png"),
       "1 frame, "},
      {"a sequence", {"-i", Path("f.%d.png")}, Path("o.%d.png"), "3 frames (1 to 3), 64x48, "},
      {"a video", {"-i", Path("clip.mp4")}, Path("o.mp4"), "10 frames, 64x48, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"render", VIZOREL_PLUGIN_PATH, "-o", c.output};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = Kvhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    const std::string head = "kvhost: wrote " + c.output + ": " + c.frames;
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    // Then the bytes and the time: "12.3 KB, 0.4 s".
    const size_t bytes = r.err.find("B, ", head.size());
    ASSERT_NE(bytes, std::string::npos) << r.err;
    // Starts at -1 so that a failed read also fails the check below. The scan begins 3 characters
    // after the match, past "B, ", so "12.3 KB, 0.4 s" gives 0.4.
    double seconds = -1;
    EXPECT_EQ(std::sscanf(r.err.c_str() + bytes + 3, "%lf s", &seconds), 1) << r.err;
    EXPECT_GE(seconds, 0.0);
    // A resized layer: the sizes said are the file's.
    const size_t resized = r.err.find("; layer resized to ");
    // Holds in both directions: the resized row must have this part and the other rows must not.
    EXPECT_EQ(resized != std::string::npos, c.output == Path("r.png")) << r.err;
    if (resized == std::string::npos) continue;
    int w = 0, h = 0, x = -1, y = -1, sw = 0, sh = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + head.size(), "%dx%d", &sw, &sh), 2) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + resized, "; layer resized to %dx%d, input at (%d,%d)", &w,
                          &h, &x, &y),
              4)
        << r.err;
    const Image out = Read("r.png");
    EXPECT_EQ(sw, out.Width());
    EXPECT_EQ(sh, out.Height());
    EXPECT_EQ(w, out.Width());
    EXPECT_EQ(h, out.Height());
    // A lens of size 40 around (10,10) reaches past the top and left edges of the 64-pixel layer.
    // The layer grows on those sides, which moves the input to a positive x and y within it.
    EXPECT_GT(out.Width(), 64);
    EXPECT_GT(x, 0);
    EXPECT_GT(y, 0);
  }
}

TEST_F(Outputs, RefusalsNameTheLimitTheyMet) {
  const std::string in = Layer("in.png");
  ASSERT_EQ(::mkfifo(Path("fifo.kvx").c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  const std::string plugin = VIZOREL_PLUGIN_PATH;
  // The numbers sit at or past the edge of what is allowed. 2147483647 still fits a signed 32-bit
  // integer, so only the limit itself can refuse it. A 16.16 number ends one step of 1/65536 below
  // 32768, at about 32767.999985, so 32768 is the first whole number too large.
  const std::vector<Case> cases = {
      {"a frame past the limit",
       {"render", plugin, "-i", in, "-o", Path("o.%d.png"), "--frames", "0-2000000000"},
       "goes past the largest frame number, 999999999"},
      {"a key past the limit",
       {"render", plugin, "-i", in, "-o", Path("o.png"), "--set", "Size@2147483647=5"},
       "a whole number from 0 to 999999999"},
      {"a point past the 16.16 range",
       {"render", plugin, "-i", in, "-o", Path("o.png"), "--set", "Center=32768,5"},
       "Center takes X and Y from -32768 to 32767.999985"},
      {"negative threads",
       {"render", plugin, "-i", in, "-o", Path("o.png"), "--threads", "-1"},
       "--threads -1: expected 0 (all cores) to 1024"},
      {"frames a preset could not give back",
       {"render", plugin, "--frames", "1-3x0", "--save-preset", Path("p.json")},
       "bad step"},
      {"a FIFO as render's plug-in",
       {"render", Path("fifo.kvx"), "-i", in, "-o", Path("o.png")},
       "is a FIFO"},
      {"a FIFO as info's plug-in", {"info", Path("fifo.kvx")}, "is a FIFO"},
      {"a FIFO as about's plug-in", {"about", Path("fifo.kvx")}, "is a FIFO"},
      {"a FIFO as validate's plug-in", {"validate", Path("fifo.kvx")}, "is a FIFO"},
      {"a FIFO as serve's plug-in", {"serve", Path("fifo.kvx"), "--port", "0"}, "is a FIFO"},
      {"a FIFO to describe", {"help", "render", Path("fifo.kvx")}, "is a FIFO"},
      {"a FIFO to version", {"--version", Path("fifo.kvx")}, "is a FIFO"},
  };
  const auto before = Snapshot(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plug-in path that hangs is a failure, not a stuck suite.
    const ToolRun r = Kvhost(c.args, RunOptions().Timeout(20));
    EXPECT_NE(r.status, 0);
    // A run that timed out has status 124, which the check for non-zero would accept as a refusal,
    // so it is ruled out by itself.
    EXPECT_NE(r.status, 124) << "timed out";
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_), before);
  }
}

}  // namespace
}  // namespace kvhost::media
