// Kdenlive's effect description and Shotcut's filter page: each parses (xmllint, qmllint: the
// parsers of the formats, skipped with a reason when absent), names exactly the filter's
// current control parameters (not the ones kept for old projects, not the preset keys), starts
// from the filter's defaults, offers exactly the effect's choices by names the filter takes,
// shows numbers over the effect's slider range (shares as per cent of the frame), and in
// Shotcut keyframes every number.
#include <gtest/gtest.h>

#include <set>

#include "tests/frei0r/support.h"

namespace frei0r_test {
namespace {

using kvhost::frei0r::MatchChoice;
using kvhost::frei0r::Parameter;

const std::string Sources = std::string(VIZOREL_SOURCE_DIR) + "/kvhost/frei0r/";

const Parameter* Named(const std::string& name) { return EffectParameter(name); }

double ToDouble(const std::string& text) {
  size_t used = 0;
  const double v = std::stod(text, &used);
  EXPECT_EQ(used, text.size()) << "not a number: " << text;
  return v;
}

// The text between the first `open` and the next `close` after it; empty when either is absent.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return {};
  const size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// A number shown from `low` to `high` as the filter's value times `factor`: both ends are
// values of the control, and the top is the effect's slider end.
void ExpectShownRange(const Parameter& p, double low, double high, double factor) {
  using kvhost::frei0r::Mapping;
  if (p.mapping == Mapping::PointShare) {
    EXPECT_EQ(low / factor, 0) << p.name;
    EXPECT_EQ(high / factor, 1) << p.name;
    return;
  }
  if (p.mapping == Mapping::LengthShare) {  // per cent of the width, up to the slider's end
    EXPECT_EQ(factor, 100) << p.name;
    EXPECT_EQ(low, 0) << p.name;
    EXPECT_LE(kvhost::frei0r::ValueFromUnit(p, high / factor, 1920, 1080),
              static_cast<kv::Fixed16>(p.range.sliderMax * 65536))
        << p.name << ": the slider goes past the effect's on a 1920-wide frame";
    return;
  }
  for (double shown : {low, high}) {
    EXPECT_EQ(kvhost::frei0r::ValueFromUnit(p, shown / factor, 1920, 1080),
              static_cast<kv::Fixed16>(shown * 65536))
        << p.name << " shows " << shown << " for " << shown / factor;
  }
  EXPECT_EQ(high, p.range.sliderMax) << p.name;
}

// Every value offered names a different choice of the effect, all of them, and the default.
void ExpectChoices(const Parameter& p, const std::vector<std::string>& values,
                   const std::string& initial) {
  std::set<std::string> named;
  for (const std::string& v : values) {
    const std::optional<std::string> c = MatchChoice(p, v);
    EXPECT_TRUE(c.has_value()) << p.name << ": the filter takes no \"" << v << "\"";
    if (c) named.insert(*c);
  }
  EXPECT_EQ(named, std::set<std::string>(p.choices.begin(), p.choices.end())) << p.name;
  EXPECT_EQ(MatchChoice(p, initial).value_or("(none)"), p.defaultText) << p.name;
}

// The parameters an editor shows: every control's, less those kept for projects saved before
// lengths were shares and the preset keys (which the editors have no use for: they animate).
std::vector<std::string> FilterNames() {
  std::vector<std::string> names;
  for (const f0r_param_info_t& info : Filter().Params()) {
    const Parameter* p = Named(info.name);
    if (p != nullptr && !p->control.empty() && p->supersededBy < 0) names.push_back(info.name);
  }
  return names;
}

class Descriptions : public kvhost::testing::ScratchDir {
 protected:
  std::string XPath(const std::string& xmllint, const std::string& file, const std::string& path) {
    const ProgramRun r = RunProgram({xmllint, "--xpath", path, file}, {}, dir_.string());
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(Descriptions, KdenliveEffectNamesTheFiltersParameters) {
  const std::string xmllint = FindProgram("xmllint");
  if (xmllint.empty())
    GTEST_SKIP() << "xmllint is not installed (scripts/install-deps: libxml2-utils)";
  const std::string file = Sources + "kdenlive/frei0r_vizorel.xml";
  const ProgramRun parsed = RunProgram({xmllint, "--noout", file}, {}, dir_.string());
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(XPath(xmllint, file, "string(/group/effect/@tag)"), "frei0r.vizorel");
  EXPECT_EQ(XPath(xmllint, file, "count(/group/effect)"), "1");
  EXPECT_NE(ReadFile(file).find("<!DOCTYPE kpartgui>"), std::string::npos) << "translatable";

  const int count = std::stoi(XPath(xmllint, file, "count(/group/effect/parameter)"));
  std::vector<std::string> names;
  Instance fresh(Filter(), 64, 48);
  for (int i = 1; i <= count; ++i) {
    auto attribute = [&](const char* a) {
      return XPath(xmllint, file,
                   "string(/group/effect/parameter[" + std::to_string(i) + "]/@" + a + ")");
    };
    const std::string name = attribute("name");
    names.push_back(name);
    const Parameter* p = Named(name);
    if (p == nullptr) continue;
    if (p->type == kvhost::frei0r::ParamTypeDouble) {
      EXPECT_EQ(attribute("type"), "animated") << name;
      EXPECT_EQ(ToDouble(attribute("default")), fresh.GetNumber(name)) << name;
      ExpectShownRange(*p, ToDouble(attribute("min")), ToDouble(attribute("max")),
                       ToDouble(attribute("factor")));
    } else {
      EXPECT_EQ(attribute("type"), "list") << name;
      const std::vector<std::string> values = Split(attribute("paramlist"), ';');
      ExpectChoices(*p, values, attribute("default"));
      const std::string shown =
          XPath(xmllint, file,
                "string(/group/effect/parameter[" + std::to_string(i) + "]/paramlistdisplay)");
      EXPECT_EQ(Split(shown, ',').size(), values.size()) << name;
    }
  }
  EXPECT_EQ(names, FilterNames());
}

TEST_F(Descriptions, ShotcutFilterNamesTheFiltersParameters) {
  const std::string qmllint = FindProgram("qmllint");
  if (qmllint.empty()) {
    GTEST_SKIP() << "qmllint is not installed (scripts/install-deps: qtdeclarative5-dev-tools)";
  }
  const std::string meta = Sources + "shotcut/vizorel/meta.qml";
  const std::string ui = Sources + "shotcut/vizorel/ui.qml";
  const std::string vui = Sources + "shotcut/vizorel/vui.qml";
  const ProgramRun parsed =
      RunProgram({qmllint, meta, ui, vui}, {{"QT_SELECT", "qt5"}}, dir_.string());
  ASSERT_EQ(parsed.status, 0) << parsed.out << parsed.err;
  const std::string metaText = ReadFile(meta);
  EXPECT_NE(metaText.find("mlt_service: 'frei0r.vizorel'"), std::string::npos);
  EXPECT_NE(metaText.find("vui: 'vui.qml'"), std::string::npos);
  const std::string page = ReadFile(ui);
  EXPECT_NE(page.find("Shotcut.KeyframableFilter {"), std::string::npos);
  EXPECT_NE(page.find("Shotcut.Preset {"), std::string::npos);

  // The page's table of parameters, one entry a line: numbers with their factor and the value
  // shown at first, choices with the values sent.
  std::set<std::string> names;
  std::vector<std::string> numberNames;
  std::vector<double> factors;
  Instance fresh(Filter(), 64, 48);
  for (const std::string& line : Split(page, '\n')) {
    const std::string name = Between(line, "{ name: '", "'");
    if (name.empty()) continue;
    names.insert(name);
    const Parameter* p = Named(name);
    if (line.find("factor: ") != std::string::npos) {
      numberNames.push_back(name);
      factors.push_back(ToDouble(Between(line, "factor: ", ",")));
      EXPECT_EQ(ToDouble(Between(line, "initial: ", " }")) / factors.back(), fresh.GetNumber(name))
          << name;
      // Shotcut can keyframe it: its keyframes block names it.
      EXPECT_NE(metaText.find("property: '" + name + "'"), std::string::npos) << name;
    } else if (p != nullptr) {
      std::vector<std::string> values;
      for (const std::string& v : Split(Between(line, "values: [", "]"), ',')) {
        values.push_back(Between(v, "'", "'"));
      }
      ExpectChoices(*p, values, Between(line, "initial: '", "'"));
    }
  }
  const std::vector<std::string> filter = FilterNames();
  EXPECT_EQ(names, std::set<std::string>(filter.begin(), filter.end()));

  // Each slider: its range, the number it sets (an index into the table above), and its undo
  // and keyframe buttons.
  std::set<size_t> shown;
  for (size_t at = page.find("Shotcut.SliderSpinner {"); at != std::string::npos;
       at = page.find("Shotcut.SliderSpinner {", at + 1)) {
    const std::string block = page.substr(at, page.find("Shotcut.KeyframesButton", at) - at);
    const size_t index = std::stoul(Between(block, "updateFilter(numbers[", "]"));
    ASSERT_LT(index, numberNames.size()) << block;
    shown.insert(index);
    EXPECT_NE(block.find("Shotcut.UndoButton"), std::string::npos) << block;
    if (const Parameter* p = Named(numberNames[index])) {
      ExpectShownRange(*p, ToDouble(Between(block, "minimumValue: ", "\n")),
                       ToDouble(Between(block, "maximumValue: ", "\n")), factors[index]);
    }
  }
  EXPECT_EQ(shown.size(), numberNames.size()) << "a number without its slider";
  EXPECT_EQ(page.find(" ComboBox {"), std::string::npos) << "Shotcut.ComboBox, not Qt's";
}

}  // namespace
}  // namespace frei0r_test
