// What the OBS filter costs per frame: a 1080p picture with the loupe in a headless libobs on
// this machine's Xvfb and Mesa, the filter's own counts (drawn and staged into memory, the
// effect, written and uploaded) over 300-frame stretches, read from OBS's log. The effect runs
// on the shared pool, all cores unless VIZOREL_THREADS caps it.
#include <obs.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/obs/obs_session.h"

namespace {

std::mutex linesLock;
std::vector<std::string> lines;

void Log(int level, const char* format, va_list args, void*) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::string(text).find("frame takes") != std::string::npos) {
    const std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back(text);
  }
  if (level <= LOG_WARNING) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 12;
  obs_test::CanvasWidth = 1920;
  obs_test::CanvasHeight = 1080;
  base_set_log_handler(Log, nullptr);
  std::string why;
  obs_test::Session* session = obs_test::Session::Get(&why);
  if (session == nullptr) {
    std::fprintf(stderr, "obs_loupe_bench: %s\n", why.c_str());
    return 1;
  }
  const auto picture = std::filesystem::temp_directory_path() / "vizorel-obs-bench.png";
  obs_test::RunProgram({"ffmpeg", "-loglevel", "error", "-y", "-i",
                        std::string(VIZOREL_SOURCE_DIR) + "/kvhost/assets/demo.png", "-vf",
                        "scale=1920:1080", picture.string()});
  obs_data_t* s = obs_data_create();
  obs_data_set_string(s, "file", picture.c_str());
  obs_source_t* image = obs_source_create("image_source", "picture", s, nullptr);
  obs_data_release(s);
  obs_source_t* filter = obs_test::AddLoupe(
      image, R"({"center_x":960,"center_y":540,"size":200,"magnification":250,"feather":8})");
  session->Show(image);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  session->Show(nullptr);
  obs_source_filter_remove(image, filter);
  obs_source_release(filter);
  obs_source_release(image);
  std::filesystem::remove(picture);
  const std::lock_guard<std::mutex> hold(linesLock);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return lines.empty() ? 1 : 0;
}
