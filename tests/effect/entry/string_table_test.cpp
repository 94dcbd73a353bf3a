// The string table the effect hands to the host: layout, keys and default texts.
#include "entry/string_table.h"

#include <cstdio>
#include <cstring>

#include "controls/global_block.h"
#include "tests/support/plugin_fixture.h"

namespace {

// Indexed by string number, so the order here is the contract. Entry 13 is two adjacent literals
// joined into one; a stray comma between them would shift every later text. A null entry makes the
// first test skip the text comparison for that index.
const char* const Defaults[18] = {
    nullptr,  // the About text, checked elsewhere
    "Shape",
    "Circle|Square",
    "Center",
    "Magnification",
    "Link",
    "None|Size To Magnification|Size & Feather To Magnification",
    "Size",
    "Feather",
    "Opacity",
    "Scaling",
    "Standard|Soft|Scatter",
    "Blending Mode",
    "None|Normal|(-|Add|Multiply|Screen|Overlay|Soft Light|Hard Light|(-|Color Dodge|Color Burn|"
    "(-|Darken|Lighten|Difference|Exclusion|(-|Hue|Saturation|Color|Luminosity",
    " ",
    "Resize Layer",
    "Failed to acquire suite.",
    "Failed to release suite.",
};

}  // namespace

// Each key carries its own default after the equals sign: entry 3 must read as the prefix ending
// in "0003=" followed by "Center". The count of 19 includes the closing entry.
TEST(StringTable, DescriptorHoldsNineteenEntriesClosedByTheMarker) {
  const kv::StringTableDescriptor* d = vizorel::EffectStringTable();
  EXPECT_STREQ(d->tag, "FX");
  EXPECT_EQ(d->count, 19u);
  EXPECT_EQ(d->trailing, 0u);
  for (int i = 0; i < 18; ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "$$$/KV/Vizorel/LStr/%04d=", i);
    ASSERT_NE(d->entries[i].key, nullptr);
    EXPECT_EQ(std::strncmp(d->entries[i].key, prefix, std::strlen(prefix)), 0) << i;
    if (Defaults[i] != nullptr) {
      EXPECT_STREQ(d->entries[i].key + std::strlen(prefix), Defaults[i]);
    }
    // The OR is zero only when all three words are zero.
    EXPECT_EQ(d->entries[i].word8 | d->entries[i].word16 | d->entries[i].word24, 0u);
  }
  // The closing entry has a null key and two all-ones words, which sets it apart from the text
  // entries, whose words are zero.
  const kv::StringEntry& end = d->entries[18];
  EXPECT_EQ(end.key, nullptr);
  EXPECT_EQ(end.word8, ~uint64_t{0});
  EXPECT_EQ(end.word16, ~uint64_t{0});
  EXPECT_EQ(end.word24, 0u);
}

TEST_F(PluginTest, HostServesTheTextsNotTheKeys) {
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  const kvhost::StringTable* t = host.Strings().Last();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->keys.size(), 18u);
  EXPECT_EQ(t->closingEntries, 1);
  // The host's key stops before the equals sign; the default text is split off.
  EXPECT_EQ(t->keys[17], "$$$/KV/Vizorel/LStr/0017");
  auto* block = static_cast<vizorel::GlobalBlock*>(*host.Output().globalData);
  kvhost::CurrentHostScope current(&host);
  // Starts at 1 because Defaults[0] is null and has nothing to compare with.
  for (int i = 1; i < 18; ++i) {
    const char* text = host.Input().getString(block->stringTable, i, 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, Defaults[i]);
  }
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

TEST_F(PluginTest, TranslationsFileReplacesTextsByIndexOrKey) {
  const std::string path = ::testing::TempDir() + "kvhost_translations.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Covers a comment ending in CRLF, an empty line, an entry by index and an entry by full key.
    // Binary mode keeps these line endings as written on every platform.
    std::fputs("# comment\r\n\n1=Form\n$$$/KV/Vizorel/LStr/0015=Ebene anpassen\n", f);
    std::fclose(f);
  }
  // Loaded before startup, so the replacements are in place when the effect hands over its table.
  // An empty string means success.
  ASSERT_EQ(host.Strings().LoadTranslations(path), "");
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  const kvhost::StringTable* t = host.Strings().Last();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->texts[1], "Form");
  EXPECT_EQ(t->texts[15], "Ebene anpassen");
  // Index 3 is not in the file, so it keeps its default.
  EXPECT_EQ(t->texts[3], "Center");
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
  EXPECT_NE(host.Strings().LoadTranslations(path + ".missing"), "");
}
