// Start-up, shut-down and About: the GlobalBlock that holds the open string table.
// Must not touch controls or render state.
#include "entry/lifecycle.h"

#include "controls/effect_strings.h"
#include "controls/global_block.h"
#include "entry/string_table.h"
#include "entry/version.h"
#include "host/services.h"
#include "host/string_table_records.h"

namespace vizorel {
namespace {

constexpr const char* StartupFailedText = "Vizorel could not be initialized.";

int32_t FailStartup(kv::HostInput* in, kv::HostOutput* out, void** table, int32_t error) noexcept {
  if (*table != nullptr) in->closeStringTable(table);
  out->flags |= kv::OutFlagShowMessage;
  in->utilities->copyText(out->message, StartupFailedText);
  return error;
}

// The About text is a format for the two version numbers. A translation is outside text: one
// whose directives are anything but at most two "%ld" (and "%%") would make FormatText read
// arguments that were never passed, so such a text is shown as it stands instead.
bool TakesTheVersionNumbers(const char* text) noexcept {
  int32_t numbers = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 'l' && p[2] == 'd' && numbers < 2) {
      ++numbers;
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t StartupEffect(kv::HostInput* in, kv::HostOutput* out, kv::ParamRecord**,
                      kv::ImageBuffer*) noexcept {
  void* table = EffectStringTable();
  if (int32_t r = in->openStringTable(&table, kv::OpenStringTableFlags); r != kv::ErrNone)
    return FailStartup(in, out, &table, r);

  kv::HostHandle handle = in->utilities->allocHandle(sizeof(GlobalBlock));
  if (handle == nullptr) return FailStartup(in, out, &table, kv::ErrOutOfMemory);

  static_cast<GlobalBlock*>(*handle)->stringTable = table;
  out->globalData = handle;
  in->globalData = handle;
  out->flags |= EffectGlobalFlags;
  out->version = EffectVersionWord;
  return kv::ErrNone;
}

int32_t ShutdownEffect(kv::HostInput* in, kv::HostOutput* out) noexcept {
  // Without a block there is nothing of ours to close or free.
  const GlobalBlock* block = GlobalBlockOf(in->globalData);
  if (block == nullptr) return kv::ErrNone;

  void* table = block->stringTable;
  in->closeStringTable(&table);
  if (GlobalBlock* outBlock = GlobalBlockOf(out->globalData)) outBlock->stringTable = nullptr;
  in->utilities->freeHandle(in->globalData);
  out->globalData = nullptr;
  in->globalData = nullptr;
  return kv::ErrNone;
}

int32_t ShowAbout(kv::HostInput* in, kv::HostOutput* out) noexcept {
  const char* text = EffectString(in, StrAbout);
  if (text == nullptr) return kv::ErrNone;
  if (TakesTheVersionNumbers(text)) {
    in->utilities->formatText(out->message, text, VersionMajor, VersionMinor);
  } else {
    in->utilities->formatText(out->message, "%s", text);
  }
  return kv::ErrNone;
}

}  // namespace vizorel
