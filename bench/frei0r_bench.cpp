// The frei0r filter's cost per frame as a host sees it: the built filter loaded with dlopen, one
// instance, f0r_update over many frames with the values still, with the lens's point moved
// every frame (a host's keyframes), and with a keys file driving it. Takes the filter's path,
// so that two builds can be put side by side in one run:
//   vizorel_frei0r_bench build/linux/frei0r/vizorel.so other/vizorel.so [frames]
#include <dlfcn.h>
#include <frei0r.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Plain pointers with no destructor, so Load can return a Filter by value and main can keep copies
// in a vector while the library stays loaded.
struct Filter {
  void* library = nullptr;
  int (*init)() = nullptr;
  void (*deinit)() = nullptr;
  void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
  void (*pluginInfo)(f0r_plugin_info_t*) = nullptr;
  f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
  void (*destruct)(f0r_instance_t) = nullptr;
  void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;

  // Asks the filter for its own parameter list and searches it by exact name, so builds that order
  // their parameters differently can still be compared. Needs the pointers that Load fills in.
  int Index(const char* name) const {
    f0r_plugin_info_t info{};
    pluginInfo(&info);
    for (int i = 0; i < info.num_params; ++i) {
      f0r_param_info_t p{};
      paramInfo(&p, i);
      if (std::string(p.name) == name) return i;
    }
    std::fprintf(stderr, "the filter has no parameter %s\n", name);
    std::exit(1);
  }
};

// T is deduced from the field passed in, so the cast takes that field's signature. dlsym knows
// only names, so a wrong signature in Filter would not be caught here.
template <typename T>
void Take(void* library, const char* name, T& into) {
  into = reinterpret_cast<T>(dlsym(library, name));
  if (into == nullptr) {
    std::fprintf(stderr, "%s: %s missing\n", name, dlerror());
    std::exit(1);
  }
}

Filter Load(const std::string& path) {
  Filter f;
  // RTLD_LOCAL keeps the identical f0r_ names of two builds apart. RTLD_NOW binds functions at
  // load, so that work does not fall into a timed update.
  f.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (f.library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  Take(f.library, "f0r_init", f.init);
  Take(f.library, "f0r_deinit", f.deinit);
  Take(f.library, "f0r_get_param_info", f.paramInfo);
  Take(f.library, "f0r_get_plugin_info", f.pluginInfo);
  Take(f.library, "f0r_construct", f.construct);
  Take(f.library, "f0r_destruct", f.destruct);
  Take(f.library, "f0r_set_param_value", f.setParam);
  Take(f.library, "f0r_update", f.update);
  if (f.init() != 1) {
    std::fprintf(stderr, "%s: f0r_init failed\n", path.c_str());
    std::exit(1);
  }
  return f;
}

// The order must match names in main, which casts its loop counter 0 to 2 to this type.
enum class Case { Still, MovingPoint, KeysFile };

// The median milliseconds of one f0r_update, after a few frames to warm up.
double MedianMs(const Filter& f, Case c, unsigned width, unsigned height, int frames,
                const std::string& keys) {
  // A new instance for each measurement, so parameters set for one case do not carry into the
  // next.
  f0r_instance_t instance = f.construct(width, height);
  if (instance == nullptr) {
    std::fprintf(stderr, "f0r_construct failed\n");
    std::exit(1);
  }
  std::vector<uint32_t> in(size_t{width} * height), out(in.size());
  // Opaque, scattered colours that are the same for each filter: pixel 0 is 0xff000000, pixel 1 is
  // 0xff3779b1.
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 0xff000000u | static_cast<uint32_t>(i * 2654435761u);
  double magnification = 0.3, opacity = 0.8;
  f.setParam(instance, &magnification, f.Index("magnification"));
  f.setParam(instance, &opacity, f.Index("opacity"));
  const int x = f.Index("center-x"), y = f.Index("center-y");
  if (c == Case::KeysFile) {
    // A string parameter is passed as the address of a char pointer, hence the named local.
    const char* path = keys.c_str();
    f.setParam(instance, &path, f.Index("keys"));
  }
  std::vector<double> times;
  const int warm = 3;
  for (int frame = 0; frame < frames + warm; ++frame) {
    // Set before the clock starts, so the time holds only what the change costs inside f0r_update.
    // With 60 frames the last index is 62, giving 0.362 and 0.4434.
    if (c == Case::MovingPoint) {
      double cx = 0.3 + 0.001 * frame, cy = 0.4 + 0.0007 * frame;
      f.setParam(instance, &cx, x);
      f.setParam(instance, &cy, y);
    }
    const auto start = std::chrono::steady_clock::now();
    // Time is in seconds: frame 50 is 2.0, halfway through the keys file's 100 frames.
    f.update(instance, frame / 25.0, in.data(), out.data());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (frame >= warm) times.push_back(took.count());
  }
  f.destruct(instance);
  // Only the middle element needs its sorted place. With 60 times that is index 30, the upper of
  // the two middle ones. The list must not be empty, which main ensures by asking for at least one
  // frame.
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILTER.so [OTHER.so ...] [frames]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  int frames = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Anything without ".so" is read as the frame count; text that is no number gives 0 and is
    // raised to 1.
    if (a.find(".so") != std::string::npos)
      paths.push_back(a);
    else
      frames = std::max(1, std::atoi(a.c_str()));
  }
  // A keys file moving the point and the magnification over 100 frames, at the default 25 fps.
  const std::string keys =
      (std::filesystem::temp_directory_path() / "vizorel_frei0r_bench_keys.json").string();
  // The unnamed stream closes at the end of this statement, so the file is complete before a
  // filter reads it.
  std::ofstream(keys) << R"({"kvhostPreset": 1, "controls": [
    {"name": "Center", "keys": [{"frame": 0, "value": "200,150"}, {"frame": 100, "value": "1700,900"}]},
    {"name": "Magnification", "keys": [{"frame": 0, "value": "150"}, {"frame": 100, "value": "400"}]}]})";
  struct Size {
    unsigned width, height;
  };
  // The small frame has 900 times fewer pixels (2,304 against 2,073,600), so costs that do not
  // grow with the frame stand out.
  const Size sizes[] = {{1920, 1080}, {64, 36}};
  const char* names[] = {"values still", "point moved every frame", "keys file"};
  std::printf("%-26s %-9s", "case", "frame");
  for (const std::string& p : paths) std::printf("  %s", p.c_str());
  std::printf("   (median ms per f0r_update, %d frames)\n", frames);
  // Loading comes before any measurement, so a bad path ends the run before the first row.
  std::vector<Filter> filters;
  for (const std::string& p : paths) filters.push_back(Load(p));
  for (const Size& s : sizes) {
    for (int c = 0; c < 3; ++c) {
      std::printf("%-26s %4ux%-4u", names[c], s.width, s.height);
      for (const Filter& f : filters)
        std::printf("  %10.4f", MedianMs(f, static_cast<Case>(c), s.width, s.height, frames, keys));
      std::printf("\n");
    }
  }
  // Removed only after the last row, because each keys file case hands the path to a new instance.
  std::filesystem::remove(keys);
  return 0;
}
