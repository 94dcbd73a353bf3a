// Projects that Shotcut and Kdenlive made and saved themselves (tests/frei0r/projects), rendered
// by melt a few frames at a time (in and out set: the editors' black tracks run far past the
// clip), give on every frame exactly what kvhost render gives for the values the project holds
// on that frame: its keyframes interpolated as MLT does, numbers saved with 6 digits included.
// And a track (kvhost track's preset) put on their clip by kvhost project renders in melt as
// kvhost render --preset renders it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "kvhost/core/controls.h"
#include "tests/frei0r/support.h"

namespace frei0r_test {
namespace {

using kvhost::frei0r::Mapping;
using kvhost::frei0r::Parameter;

constexpr int Width = 960, Height = 540;
constexpr double Fps = 25;
constexpr int First = 20, Last = 27;  // across a keyframe and past it

const std::string Projects = std::string(VIZOREL_SOURCE_DIR) + "/tests/frei0r/projects/";

// The frei0r.vizorel filter's properties in a saved project.
std::map<std::string, std::string> FilterProperties(const std::string& project) {
  const size_t service = project.find(">frei0r.vizorel</property>");
  EXPECT_NE(service, std::string::npos) << "no frei0r.vizorel filter";
  if (service == std::string::npos) return {};
  const size_t begin = project.rfind("<filter", service), end = project.find("</filter>", service);
  const std::string block = project.substr(begin, end - begin);
  std::map<std::string, std::string> out;
  const std::string open = "<property name=\"";
  for (size_t at = block.find(open); at != std::string::npos; at = block.find(open, at + 1)) {
    const size_t nameEnd = block.find("\">", at + open.size());
    const size_t valueEnd = block.find("</property>", nameEnd);
    out[block.substr(at + open.size(), nameEnd - at - open.size())] =
        block.substr(nameEnd + 2, valueEnd - nameEnd - 2);
  }
  return out;
}

struct Key {
  int64_t frame;
  std::string value;
};

// "00:00:00.960=0.7;..." or "24=0.7;...": MLT's keys, times in seconds or frames. Only linear
// keys ("="), which is what both editors wrote.
std::vector<Key> Keys(const std::string& text) {
  std::vector<Key> keys;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ';')) {
    const size_t eq = part.find('=');
    const std::string at = part.substr(0, eq);
    EXPECT_EQ(at.find_first_of("|~"), std::string::npos) << "not a linear key: " << part;
    int64_t frame = 0;
    if (at.find(':') != std::string::npos) {
      const double seconds = std::stoi(at.substr(0, 2)) * 3600 + std::stoi(at.substr(3, 2)) * 60 +
                             std::stod(at.substr(6));
      frame = std::llround(seconds * Fps);
    } else {
      frame = std::stoll(at);
    }
    keys.push_back({frame, part.substr(eq + 1)});
  }
  return keys;
}

// The value a property has on `frame`, as MLT computes it: a plain value everywhere, keys held
// before the first and after the last, numbers straight between two keys.
std::string ValueOn(const std::string& text, int64_t frame, bool number) {
  if (text.find('=') == std::string::npos) return text;
  const std::vector<Key> keys = Keys(text);
  if (frame <= keys.front().frame) return keys.front().value;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (frame > keys[i].frame) continue;
    if (!number) return keys[i - 1].value;
    const double a = std::stod(keys[i - 1].value), b = std::stod(keys[i].value);
    const double t =
        static_cast<double>(frame - keys[i - 1].frame) / (keys[i].frame - keys[i - 1].frame);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", a + (b - a) * t);
    return text;
  }
  return keys.back().value;
}

class EditorProjects : public kvhost::testing::ScratchDir,
                       public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
#ifdef VIZOREL_FILTER_SANITIZED
    GTEST_SKIP() << "melt cannot load a filter built with sanitizers; the linux preset runs this";
#endif
    melt_ = FindProgram("melt");
    if (melt_.empty()) GTEST_SKIP() << "melt is not installed (scripts/install-deps installs it)";
    file_ = GetParam();
    std::filesystem::copy_file(Projects + file_, Path(file_));
    int w = 0, h = 0;
    Rgba picture = ReadPng(std::string(VIZOREL_SOURCE_DIR) + "/kvhost/assets/demo.png", &w, &h);
    ASSERT_EQ(w, Width);
    ASSERT_EQ(h, Height);
    for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
    WritePng(Path("demo.png"), picture, w, h);
  }
  // melt's frames First to Last of `project`, raw RGBA.
  std::string MeltFrames(const std::string& project) {
    ProgramRun r;
    for (int attempt = 0; attempt < 3; ++attempt) {  // melt's rare lost start (see hosts_test)
      std::filesystem::remove(Path("out.rgba"));
      // Both editors read pictures through MLT's Qt module, which will not start without
      // DISPLAY set; Qt's offscreen platform then draws without any X server.
      std::map<std::string, std::string> env = HostEnvironment(dir_.string());
      env.insert({{"DISPLAY", "none"}, {"QT_QPA_PLATFORM", "offscreen"}});
      r = RunProgram(
          {melt_, "-quiet", project, "in=" + std::to_string(First), "out=" + std::to_string(Last),
           "-consumer", "avformat:out.rgba", "f=rawvideo", "pix_fmt=rgba", "real_time=-1"},
          env, dir_.string());
      if (!(r.status == 0 || r.status == TimedOutStatus) || !ReadFile(Path("out.rgba")).empty()) {
        break;
      }
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("vizorel:"), std::string::npos) << "the filter had to say: " << r.err;
    return ReadFile(Path("out.rgba"));
  }
  // Compares melt's frames with kvhost's files k.NNNN.png numbered from `firstFile`.
  void ExpectKvhostFrames(const std::string& rendered, int firstFile) {
    const size_t frameBytes = size_t{Width} * Height * 4;
    ASSERT_EQ(rendered.size(), (Last - First + 1) * frameBytes);
    for (int f = First; f <= Last; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "k.%04d.png", firstFile + f - First);
      const Rgba got(rendered.begin() + (f - First) * frameBytes,
                     rendered.begin() + (f - First + 1) * frameBytes);
      EXPECT_EQ(Difference(ReadPng(Path(name)), got, Width), "") << file_ << ", frame " << f;
    }
  }
  ProgramRun Kvhost(std::vector<std::string> args) {
    args.insert(args.begin(), KVHOST_PATH);
    return RunProgram(args, {}, dir_.string());
  }

  std::string melt_, file_;
};

TEST_P(EditorProjects, MeltRendersWhatKvhostRendersForTheSavedValues) {
  const std::string rendered = MeltFrames(file_);
  const std::string file = file_;

  // Each frame's values as kvhost render's held keys on frames 0 to 7 of the still.
  const std::map<std::string, std::string> saved = FilterProperties(ReadFile(Path(file)));
  const std::vector<Parameter>& params = EffectParameters();
  std::vector<std::string> argv = {KVHOST_PATH,  "render",   VIZOREL_PLUGIN_PATH,
                                   "-i",         "demo.png", "-o",
                                   "k.%04d.png", "--frames", "0-" + std::to_string(Last - First),
                                   "--quiet"};
  for (int f = First; f <= Last; ++f) {
    auto unitOf = [&](const Parameter& p) {
      const auto it = saved.find(p.name);
      return it == saved.end() ? p.defaultUnit : std::stod(ValueOn(it->second, f, true));
    };
    const std::string at = "@" + std::to_string(f - First) + "~hold=";
    for (size_t i = 0; i < params.size(); ++i) {
      const Parameter& p = params[i];
      if (p.control.empty() || p.supersededBy >= 0 || p.axis == kvhost::frei0r::Axis::Y) continue;
      std::string value;
      if (p.axis == kvhost::frei0r::Axis::X) {
        value =
            kvhost::FixedText(ValueFromUnit(p, unitOf(p), Width, Height)) + "," +
            kvhost::FixedText(ValueFromUnit(params[i + 1], unitOf(params[i + 1]), Width, Height));
      } else if (p.type == kvhost::frei0r::ParamTypeDouble) {
        value = kvhost::FixedText(ValueFromUnit(p, unitOf(p), Width, Height));
      } else {
        const auto it = saved.find(p.name);
        value = it == saved.end()
                    ? p.defaultText
                    : MatchChoice(p, ValueOn(it->second, f, false)).value_or("(none)");
      }
      argv.insert(argv.end(), {"--set", p.control + at + value});
    }
  }
  const ProgramRun k = RunProgram(argv, {}, dir_.string());
  ASSERT_EQ(k.status, 0) << k.err;
  ExpectKvhostFrames(rendered, 0);
}

// A track, as kvhost track makes it (here from a CSV, the tracker's own format), on the clip.
TEST_P(EditorProjects, ATrackPutOnTheClipRendersAsKvhostRenderPresetDoes) {
  std::string csv = "frame,x,y\n";
  for (int f = 0; f < 50; ++f) {
    csv += std::to_string(f) + "," + std::to_string(200 + 10 * f) + ".25," +
           std::to_string(150 + 3 * f) + ".5\n";
  }
  WriteBytes("track.csv", csv);
  ProgramRun r = Kvhost({"track", "--from-csv", "track.csv", "-o", "track.json", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Kvhost({"project", VIZOREL_PLUGIN_PATH, "track.json", "--into", file_, "-o", "t-" + file_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = ReadFile(Path("t-" + file_));
  // The clip's Vizorel filter replaced, not joined by a second.
  size_t filters = 0;
  for (size_t at = saved.find("\"mlt_service\">frei0r.vizorel<"); at != std::string::npos;
       at = saved.find("\"mlt_service\">frei0r.vizorel<", at + 1)) {
    ++filters;
  }
  EXPECT_EQ(filters, 1u);
  const std::string rendered = MeltFrames("t-" + file_);
  r = Kvhost({"render", VIZOREL_PLUGIN_PATH, "-i", "demo.png", "-o", "k.%04d.png", "--frames",
              std::to_string(First) + "-" + std::to_string(Last), "--preset", "track.json",
              "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectKvhostFrames(rendered, First);

  // Refusals, one line each.
  for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--into", file_, "-o", file_}, "is the project itself"},
           {{"--into", "track.json", "-o", "x.mlt"}, "not an MLT project"},
           {{"--into", file_, "--clip", "other.png", "-o", "x.mlt"}, "has no clip other.png"},
           {{"--size", "0x5"}, "expected WxH"},
       }) {
    std::vector<std::string> argv = {"project", VIZOREL_PLUGIN_PATH, "track.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun bad = Kvhost(argv);
    EXPECT_EQ(bad.status, 1) << said;
    EXPECT_NE(bad.err.find(said), std::string::npos) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
}

INSTANTIATE_TEST_SUITE_P(SavedBy, EditorProjects,
                         ::testing::Values("shotcut.mlt", "kdenlive.kdenlive"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, info.param[0] == 's' ? 7 : 8);
                         });

}  // namespace
}  // namespace frei0r_test
