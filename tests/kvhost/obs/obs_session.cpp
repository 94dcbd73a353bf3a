// The headless OBS the tests run in.
#include "tests/kvhost/obs/obs_session.h"

#include <X11/Xlib.h>
#include <obs-nix-platform.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace obs_test {
namespace {

namespace fs = std::filesystem;

// Guards the frame state below, up to recorded: OBS's video thread writes it in OnFrame while the
// test's thread waits and reads in Frame and Frames.
std::mutex frameLock;
std::condition_variable frameArrived;
int64_t frameCount = 0;
kvhost::engine::Frame latest;
bool recording = false;
std::vector<Session::Timed> recorded;
pid_t xvfb = -1;

// OBS logs from several threads, so the log has a lock of its own, apart from the frames'.
std::mutex logLock;
std::vector<std::string> logLines;

// Lower levels are more severe in OBS, with errors at 100, warnings at 200 and info at 300, so the
// first bound that holds gives the name. Lines longer than the buffer are cut.
void KeepLog(int level, const char* format, va_list args, void*) {
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  const char* name = level <= LOG_ERROR     ? "error"
                     : level <= LOG_WARNING ? "warning"
                     : level <= LOG_INFO    ? "info"
                                            : "debug";
  const std::lock_guard<std::mutex> hold(logLock);
  std::printf("%s: %s\n", name, text);
  logLines.emplace_back(text);
}

void StopXvfb() {
  // The check matters beyond saving a call: kill with -1, which is also what a failed fork leaves
  // here, would signal every process the user may signal. Resetting to -1 makes a second call
  // harmless.
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    xvfb = -1;
  }
}

// A screen of our own: Xvfb picks a free display number and writes it to the pipe.
std::string StartXvfb(std::string* display) {
  const std::string binary = FindProgram("Xvfb");
  if (binary.empty()) return "Xvfb is not installed";
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const std::string size = std::to_string(CanvasWidth) + "x" + std::to_string(CanvasHeight) + "x24";
  xvfb = fork();
  if (xvfb == 0) {
    close(fds[0]);
    // The pipe's write end stays open across exec, and Xvfb learns its number as text on the
    // command line.
    const std::string fd = std::to_string(fds[1]);
    execl(binary.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(),
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // _exit and not exit: the child must not run the exit handlers or flush the output buffers it
    // copied from the test.
    _exit(127);
  }
  // The parent has to drop its write end, or the read below would never see the end of the pipe if
  // Xvfb died without writing a number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return "Xvfb did not start";
  std::atexit(StopXvfb);
  *display = ":" + number;
  return {};
}

// A copy of the session's scene for StopObs, which as an exit handler can take no arguments.
obs_scene_t* theScene = nullptr;

// Before the frames' statics go and the screen with them: OBS's video thread calls back until
// the core is shut down.
void StopObs() {
  // The callback goes first so that no more frames arrive; then the output and the test's own
  // reference let go of the scene, before the core shuts down.
  obs_remove_raw_video_callback(Session::OnFrameCallback(), nullptr);
  obs_set_output_source(0, nullptr);
  obs_scene_release(theScene);
  obs_shutdown();
}

constexpr const char* PluginFolder = "/usr/lib/x86_64-linux-gnu/obs-plugins";
constexpr const char* PluginData = "/usr/share/obs/obs-plugins";

// Returns an empty string on success. Opening only loads the library; its sources and filters are
// registered when it is initialised.
std::string Load(const std::string& binary, const std::string& data) {
  obs_module_t* module = nullptr;
  const int r = obs_open_module(&module, binary.c_str(), data.c_str());
  if (r != MODULE_SUCCESS) return binary + ": not loaded (" + std::to_string(r) + ")";
  if (!obs_init_module(module)) return binary + ": did not start";
  return {};
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With <= an empty last entry is still tried: for "a:" start reaches 2, the string's length, and
  // the candidate is the bare name, looked up in the current folder.
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const fs::path candidate =
        fs::path(dirs.substr(start, end == std::string::npos ? std::string::npos : end - start)) /
        name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Starts OBS at most once per process. A failed start is remembered and not tried again, so every
// later caller gets null and the same reason. The session is never deleted; the exit handlers take
// OBS and the screen down. The why pointer must not be null.
Session* Session::Get(std::string* why) {
  static Session* session = nullptr;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto* s = new Session;
    failure = s->Start();
    if (failure.empty()) session = s;
  }
  *why = failure;
  return session;
}

std::string Session::Start() {
  // Comes before anything is started, so a machine without OBS gets its reason with nothing to
  // clean up.
  if (!fs::exists(fs::path(PluginFolder) / "image-source.so"))
    return "OBS Studio's plug-ins are not installed (obs-studio)";
  if (std::string e = StartXvfb(&display_); !e.empty()) return e;
  // Set before OBS loads, for whatever in this process looks the screen up by itself. Mesa is told
  // to render in software, so the tests do not depend on a graphics card.
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) return "cannot open the Xvfb display " + display_;
  // Installed before obs_startup, so that the start's own messages are kept too. The platform and
  // its display also have to be set by then, and the X connection stays open for OBS to use.
  base_set_log_handler(KeepLog, nullptr);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(x);
  if (!obs_startup("en-US", nullptr, nullptr)) return "obs_startup failed";

  obs_video_info ovi{};
  ovi.graphics_module = "libobs-opengl";
  ovi.fps_num = 30;
  ovi.fps_den = 1;
  // Base and output sizes are equal, so no scaling touches the pixels that tests compare byte for
  // byte.
  ovi.base_width = ovi.output_width = CanvasWidth;
  ovi.base_height = ovi.output_height = CanvasHeight;
  // OBS 29 gives an RGBA output as zeros without its GPU conversion; BGRA comes through whole.
  ovi.output_format = VIDEO_FORMAT_BGRA;
  ovi.colorspace = VIDEO_CS_SRGB;
  ovi.range = VIDEO_RANGE_FULL;
  ovi.scale_type = OBS_SCALE_POINT;
  if (int r = obs_reset_video(&ovi); r != OBS_VIDEO_SUCCESS)
    return "OBS cannot start its video on this display (" + std::to_string(r) + ")";
  const obs_audio_info oai{48000, SPEAKERS_STEREO};
  obs_reset_audio(&oai);
  for (const char* name : {"image-source", "linux-capture", "obs-ffmpeg"}) {
    if (std::string e = Load(std::string(PluginFolder) + "/" + name + ".so",
                             std::string(PluginData) + "/" + name);
        !e.empty())
      return e;
  }
  const std::string ours = VIZOREL_OBS_DIR;
  if (std::string e = Load(ours + "/bin/64bit/vizorel-obs.so", ours + "/data"); !e.empty())
    return e;
  // Only after every module is loaded, ours included, since this step lets modules look for one
  // another.
  obs_post_load_modules();
  scene_ = obs_scene_create("tests");
  obs_set_output_source(0, obs_scene_get_source(scene_));
  // A null conversion asks for frames in the output format set above, the BGRA that OnFrame
  // unpacks.
  obs_add_raw_video_callback(nullptr, OnFrame, nullptr);
  theScene = scene_;
  std::atexit(StopObs);  // runs before StopXvfb, registered earlier
  return {};
}

// Runs on OBS's video thread. The picture is converted before the lock is taken, so waiting tests
// are held up only for the handover.
void Session::OnFrame(void*, video_data* frame) {
  kvhost::engine::Frame f(CanvasWidth, CanvasHeight);
  for (int32_t y = 0; y < CanvasHeight; ++y) {
    // Rows are found by linesize, which may be larger than four bytes times the width.
    const uint8_t* row = frame->data[0] + size_t(y) * frame->linesize[0];
    for (int32_t x = 0; x < CanvasWidth; ++x) {
      const uint8_t* p = row + 4 * x;  // B, G, R, A
      f.At(x, y) = kv::Pixel8{p[3], p[2], p[1], p[0]};
    }
  }
  const std::lock_guard<std::mutex> hold(frameLock);
  // Must come before the move below, which empties f. The timestamp is in nanoseconds: 1500000000
  // becomes 1.5 seconds.
  if (recording) recorded.push_back({double(frame->timestamp) / 1e9, f});
  latest = std::move(f);
  ++frameCount;
  frameArrived.notify_all();
}

// Empties the scene and then adds the source, so at most one is shown; null leaves the canvas
// blank. Returning true keeps the enumeration going to the next item.
void Session::Show(obs_source_t* source) {
  obs_scene_enum_items(
      scene_,
      [](obs_scene_t*, obs_sceneitem_t* item, void*) {
        obs_sceneitem_remove(item);
        return true;
      },
      nullptr);
  if (source != nullptr) obs_scene_add(scene_, source);
}

// Waits for that many frames beyond those already counted: at 100 with after = 4 it returns once
// the count reaches 104. Asking for several gives a change time to get through frames already
// under way. If 30 seconds pass first, it returns the latest frame all the same, with no sign of
// the timeout.
kvhost::engine::Frame Session::Frame(int after) {
  std::unique_lock<std::mutex> hold(frameLock);
  const int64_t wanted = frameCount + after;
  frameArrived.wait_for(hold, std::chrono::seconds(30), [&] { return frameCount >= wanted; });
  return latest;
}

std::vector<Session::Timed> Session::Frames(double seconds) {
  {
    const std::lock_guard<std::mutex> hold(frameLock);
    // Cleared at the start, because the move at the end of an earlier call leaves the vector in no
    // particular state.
    recorded.clear();
    recording = true;
  }
  // Sleeps without the lock; holding it would block OnFrame, and nothing would be recorded.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::lock_guard<std::mutex> hold(frameLock);
  recording = false;
  // The result is moved out while the lock is still held, as locals are destroyed only after the
  // return value is made.
  return std::move(recorded);
}

size_t LogLength() {
  const std::lock_guard<std::mutex> hold(logLock);
  return logLines.size();
}

// With a LogLength taken before some action, gives only the lines logged since. The check also
// keeps a start past the end from forming an invalid range.
std::vector<std::string> LogFrom(size_t from) {
  const std::lock_guard<std::mutex> hold(logLock);
  if (from >= logLines.size()) return {};
  return {logLines.begin() + std::ptrdiff_t(from), logLines.end()};
}

// Empty means identical. Otherwise it gives the number of differing pixels and the first one in
// row order, with the value found before the value wanted, so the argument order matters for the
// message.
std::string PixelDifference(const kvhost::engine::Frame& want, const kvhost::engine::Frame& got) {
  if (want.Width() != got.Width() || want.Height() != got.Height())
    return std::to_string(got.Width()) + "x" + std::to_string(got.Height()) + ", not " +
           std::to_string(want.Width()) + "x" + std::to_string(want.Height());
  int64_t count = 0;
  std::string first;
  for (int32_t y = 0; y < want.Height(); ++y)
    for (int32_t x = 0; x < want.Width(); ++x) {
      const kv::Pixel8 a = want.At(x, y);
      const kv::Pixel8 b = got.At(x, y);
      if (a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue) continue;
      if (count++ == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "first at %d,%d: ARGB %d,%d,%d,%d, not %d,%d,%d,%d", x, y,
                      b.alpha, b.red, b.green, b.blue, a.alpha, a.red, a.green, a.blue);
        first = text;
      }
    }
  return count == 0 ? std::string() : std::to_string(count) + " pixels differ, " + first;
}

// The caller owns the returned reference and has to release it after removing the filter from the
// source. The settings can be released at once because the filter keeps its own reference. The
// filter type exists only after Session::Start has loaded our plug-in.
obs_source_t* AddLoupe(obs_source_t* source, const std::string& settingsJson) {
  obs_data_t* settings = obs_data_create_from_json(settingsJson.c_str());
  obs_source_t* filter = obs_source_create_private("vizorel_loupe_filter", "loupe", settings);
  obs_data_release(settings);
  obs_source_filter_add(source, filter);
  return filter;
}

}  // namespace obs_test
