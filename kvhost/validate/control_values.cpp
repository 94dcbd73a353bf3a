// Control values for the validator's cases, from the controls as the plug-in registered them.
#include "kvhost/validate/control_values.h"

#include <climits>
#include <cstdio>

#include "kvhost/validate/hex.h"

namespace kvhost::validate {
namespace {

// Fills a vector of parameter records, one slot per registered control, by writing the union
// member that each record's kind selects. Empty lays the records out with id and kind;
// DefaultValues and RandomValues both start from it, and Apply then overwrites single controls
// through Set. Slots are found by Control::position, which leaves slot 0 blank for the input
// layer. RandomValues takes its draws in a fixed order, so reordering its loops changes the values
// a given seed yields.
void Set(kv::ParamRecord& r, const Setting& s) {
  switch (r.kind) {
    case kv::KindPopup: r.u.popup.value = s.value; break;
    case kv::KindCheckbox: r.u.checkbox.value = s.value; break;
    // Settings are whole units and the record is 16.16, so 3 is stored as 196608 (0x30000). A
    // value has to lie within -32768..32767 for the product to fit 32 bits.
    case kv::KindFixedSlider: r.u.slider.value = s.value * 65536; break;
    case kv::KindPoint:
      r.u.point.x = s.value * 65536;
      r.u.point.y = s.y * 65536;
      break;
    default: break;
  }
}

Values Empty(const PluginFacts& facts) {
  // The extra slot lets positions 1 to N index the vector directly. With three controls there are
  // four records, and the last control sits at index 3.
  Values v(facts.Controls().size() + 1);
  for (const Control& c : facts.Controls()) {
    kv::ParamRecord& r = v[static_cast<size_t>(c.position)];
    r.id = c.received.id;
    r.kind = c.received.kind;
  }
  return v;
}

}  // namespace

Values DefaultValues(const PluginFacts& facts, int32_t layerWidth, int32_t layerHeight) {
  Values v = Empty(facts);
  for (const Control& c : facts.Controls()) {
    kv::ParamRecord& r = v[static_cast<size_t>(c.position)];
    switch (r.kind) {
      case kv::KindPopup: r.u.popup.value = c.received.u.popup.defaultChoice; break;
      case kv::KindCheckbox: r.u.checkbox.value = c.received.u.checkbox.defaultValue; break;
      case kv::KindFixedSlider: r.u.slider.value = c.received.u.slider.defaultValue; break;
      case kv::KindPoint: {
        const kv::PointValue p = DefaultPointOnLayer(c, layerWidth, layerHeight);
        r.u.point.x = p.x;
        r.u.point.y = p.y;
        break;
      }
      default: break;
    }
  }
  return v;
}

void Apply(Values& values, const PluginFacts& facts, const std::vector<Setting>& settings) {
  for (const Setting& s : settings) {
    if (const Control* c = facts.Find(s.control)) Set(values[static_cast<size_t>(c->position)], s);
  }
}

// An empty list gives false, and a setting whose control is not registered counts as not holding.
bool AnyHolds(const Values& values, const PluginFacts& facts,
              const std::vector<Setting>& settings) {
  for (const Setting& s : settings) {
    const Control* c = facts.Find(s.control);
    if (c != nullptr && SettingHolds(values[static_cast<size_t>(c->position)], s)) return true;
  }
  return false;
}

Values RandomValues(Random& r, const PluginFacts& facts, const ValidationProfile& profile,
                    int32_t layerWidth, int32_t layerHeight) {
  // The ends of the 32-bit range, zero, the smallest step either way (1/65536) and one whole unit
  // either way.
  const kv::Fixed16 extremes[] = {0x7FFFFFFF, -0x7FFFFFFF, INT32_MIN, 0, 1, -1, 0x10000, -0x10000};
  auto popup = [&](int32_t validMax) {
    // The second chance applies only to the quarter left over by the first, so the type's extremes
    // turn up in about 2.5 per cent of draws. The last range overlaps the valid one, so it may
    // still give a valid choice.
    if (r.Chance(75)) return r.Between(1, validMax);
    if (r.Chance(10)) return r.Chance(50) ? INT32_MAX : INT32_MIN;
    return r.Between(-1, 30);
  };
  auto slider = [&](int32_t lo, int32_t hi) -> kv::Fixed16 {
    const int32_t roll = r.Below(100);
    // The draw is an offset in steps of 1/65536 with both ends reachable: lo 0 and hi 100 give 0
    // to 6553600. This needs hi >= lo, since the difference is made unsigned.
    if (roll < 60)
      return lo * 65536 + static_cast<int32_t>(r.Next() % (uint64_t(hi - lo) * 65536 + 1));
    // Thirds of a unit, from -hi to hi: with hi 100, a draw of 100 gives 2184533, about 33.33.
    // They reach below lo and rarely fall on a round value. The product is 64-bit because 3 * hi *
    // 65536 can pass the 32-bit range.
    if (roll < 85)
      return static_cast<kv::Fixed16>(static_cast<int64_t>(r.Between(-3 * hi, 3 * hi)) * 65536 / 3);
    return r.Pick(extremes);
  };
  auto coordinate = [&](int32_t extent) -> kv::Fixed16 {
    const int32_t roll = r.Below(100);
    if (roll < 60) return static_cast<kv::Fixed16>(r.Next() % (uint64_t(extent) * 65536 + 1));
    // Far outside most layers yet still in range: 20000 * 65536 + 65535 is below INT32_MAX.
    if (roll < 85)
      return static_cast<kv::Fixed16>(r.Between(-20000, 20000) * 65536 + r.Below(65536));
    return r.Pick(extremes);
  };
  // The pointer comparison works only if Find returns the element of Controls() itself, not a
  // copy. The first matching profile entry wins; otherwise the slider's own displayed maximum is
  // used, cut to whole units.
  auto smallTop = [&](const Control& c) {
    for (const Setting& s : profile.smallRanges)
      if (facts.Find(s.control) == &c) return s.value;
    return c.received.u.slider.sliderMax / 65536;
  };

  Values v = Empty(facts);
  auto record = [&](const Control& c) -> kv::ParamRecord& {
    return v[static_cast<size_t>(c.position)];
  };
  for (const Control& c : facts.Controls())
    if (c.received.kind == kv::KindPopup)
      record(c).u.popup.value = popup(c.received.u.popup.choiceCount);
  for (const Control& c : facts.Controls())
    if (c.received.kind == kv::KindCheckbox)
      record(c).u.checkbox.value = r.Chance(50) ? 0 : r.Pick({1, -1, 2, INT32_MIN});
  for (const Control& c : facts.Controls()) {
    if (c.received.kind != kv::KindPoint) continue;
    record(c).u.point.x = coordinate(layerWidth);
    record(c).u.point.y = coordinate(layerHeight);
  }
  for (const Control& c : facts.Controls()) {
    if (c.received.kind != kv::KindFixedSlider) continue;
    const int32_t lo = c.received.u.slider.validMin / 65536;
    const int32_t hi = c.received.u.slider.validMax / 65536;
    const int32_t small = smallTop(c);
    // Equal ranges skip the extra chance draw, so the number of draws taken depends on the
    // registered ranges and the profile, not on the seed alone.
    record(c).u.slider.value = small == hi ? slider(lo, hi) : slider(lo, r.Chance(70) ? small : hi);
  }
  return v;
}

std::string Describe(const Values& values, const PluginFacts& facts) {
  std::string out;
  for (const Control& c : facts.Controls()) {
    std::string name;
    // Spaces are dropped from names so that a space in the result only separates one control from
    // the next.
    for (char ch : PluginFacts::ShownName(c))
      if (ch != ' ') name += ch;
    const kv::ParamRecord& r = values[static_cast<size_t>(c.position)];
    std::string value;
    switch (r.kind) {
      case kv::KindPopup: value = std::to_string(r.u.popup.value); break;
      case kv::KindCheckbox: value = std::to_string(r.u.checkbox.value); break;
      // The cast shows negative values as two's complement: -1.0 prints as 0xFFFF0000, and 1.5 as
      // 0x18000.
      case kv::KindFixedSlider: value = Hex(static_cast<uint32_t>(r.u.slider.value)); break;
      case kv::KindPoint:
        value = "(" + Hex(static_cast<uint32_t>(r.u.point.x)) + "," +
                Hex(static_cast<uint32_t>(r.u.point.y)) + ")";
        break;
      default: break;
    }
    out += (out.empty() ? "" : " ") + name + "=" + value;
  }
  return out;
}

}  // namespace kvhost::validate
