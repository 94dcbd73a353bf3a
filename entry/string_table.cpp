// The effect's string table: the keys with their default English texts, as handed to the host
// at start-up. The host owns the translations; nothing here is written at run time.
#include "entry/string_table.h"

#include "entry/version.h"
#include "schema/control_table.h"
#include "schema/string_indices.h"

namespace vizorel {
namespace {

#define VIZOREL_KEY(n) "$$$/KV/Vizorel/LStr/" n "="

// Keys and defaults; the index is the position in this list. "#{cr}" is the host's line break,
// the two "%ld" receive the major and minor version.
constexpr const char* Keys[StringEntryCount - 1] = {
    VIZOREL_KEY("0000") "Vizorel %ld.%ld#{cr}A loupe that magnifies a region of the layer."
                        "#{cr}" VIZOREL_COPYRIGHT ". All rights reserved.",
    VIZOREL_KEY("0001") "Shape",
    VIZOREL_KEY("0002") "Circle|Square",
    VIZOREL_KEY("0003") "Center",
    VIZOREL_KEY("0004") "Magnification",
    VIZOREL_KEY("0005") "Link",
    VIZOREL_KEY("0006") "None|Size To Magnification|Size & Feather To Magnification",
    VIZOREL_KEY("0007") "Size",
    VIZOREL_KEY("0008") "Feather",
    VIZOREL_KEY("0009") "Opacity",
    VIZOREL_KEY("0010") "Scaling",
    VIZOREL_KEY("0011") "Standard|Soft|Scatter",
    VIZOREL_KEY("0012") "Blending Mode",
    VIZOREL_KEY("0013") "None|Normal|(-|Add|Multiply|Screen|Overlay|Soft Light|Hard Light|(-|"
                        "Color Dodge|Color Burn|(-|Darken|Lighten|Difference|Exclusion|(-|Hue|"
                        "Saturation|Color|Luminosity",
    VIZOREL_KEY("0014") " ",
    VIZOREL_KEY("0015") "Resize Layer",
    VIZOREL_KEY("0016") "Failed to acquire suite.",
    VIZOREL_KEY("0017") "Failed to release suite.",
};

#undef VIZOREL_KEY

// A popup's count comes from the control table and its entries from the text here: the two
// must agree, dividers included, or the host would offer entries the effect never numbered.
constexpr int16_t EntriesOf(const char* key) {
  int16_t entries = 1;
  for (const char* c = key; *c != '\0'; ++c) entries += *c == '|';
  return entries;
}
constexpr bool ChoiceTextsMatchTheTable() {
  for (const ControlRow& c : ControlTable) {
    if (c.kind == kv::KindPopup && EntriesOf(Keys[c.popup.choices]) != c.popup.count) return false;
  }
  return true;
}
static_assert(ChoiceTextsMatchTheTable());

constexpr uint64_t AllOnes = ~uint64_t{0};

// Writable data of the library, as the host expects; the effect never writes it.
kv::StringEntry Entries[StringEntryCount] = {
    {Keys[0], 0, 0, 0},
    {Keys[1], 0, 0, 0},
    {Keys[2], 0, 0, 0},
    {Keys[3], 0, 0, 0},
    {Keys[4], 0, 0, 0},
    {Keys[5], 0, 0, 0},
    {Keys[6], 0, 0, 0},
    {Keys[7], 0, 0, 0},
    {Keys[8], 0, 0, 0},
    {Keys[9], 0, 0, 0},
    {Keys[10], 0, 0, 0},
    {Keys[11], 0, 0, 0},
    {Keys[12], 0, 0, 0},
    {Keys[13], 0, 0, 0},
    {Keys[14], 0, 0, 0},
    {Keys[15], 0, 0, 0},
    {Keys[16], 0, 0, 0},
    {Keys[17], 0, 0, 0},
    {nullptr, AllOnes, AllOnes, 0},
};

kv::StringTableDescriptor Descriptor = {"FX", StringEntryCount, Entries, 0};

}  // namespace

kv::StringTableDescriptor* EffectStringTable() noexcept { return &Descriptor; }

}  // namespace vizorel
