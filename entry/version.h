// The effect's version, global flags and copyright line, held once for the start-up code, the
// registration record, the About text and the Windows resource script. Everything above the
// RC_INVOKED guard must stay plain preprocessor text.
#ifndef VIZOREL_ENTRY_VERSION_H
#define VIZOREL_ENTRY_VERSION_H

#define VIZOREL_VERSION_MAJOR 1
#define VIZOREL_VERSION_MINOR 1
#define VIZOREL_VERSION_BUG 0
#define VIZOREL_VERSION_STAGE 3 /* release */
#define VIZOREL_VERSION_BUILD 0
#define VIZOREL_VERSION_TEXT "1.1.0"
#define VIZOREL_FILE_NAME "Vizorel.kvx"
#define VIZOREL_COMPANY "Vizorel"
#define VIZOREL_COPYRIGHT "Copyright (c) 2026 the Vizorel authors"

#ifndef RC_INVOKED
#include <cstdint>

namespace vizorel {

constexpr int32_t VersionMajor = VIZOREL_VERSION_MAJOR;
constexpr int32_t VersionMinor = VIZOREL_VERSION_MINOR;

// The host's packed version word: major, minor, bug fix, stage and build in fixed bit fields.
constexpr uint32_t PackVersion(uint32_t major, uint32_t minor, uint32_t bug, uint32_t stage,
                               uint32_t build) {
  return (major << 19) | (minor << 15) | (bug << 11) | (stage << 9) | build;
}

// Written to HostOutput.version at start-up and stored in the registration record.
constexpr uint32_t EffectVersionWord =
    PackVersion(VIZOREL_VERSION_MAJOR, VIZOREL_VERSION_MINOR, VIZOREL_VERSION_BUG,
                VIZOREL_VERSION_STAGE, VIZOREL_VERSION_BUILD);
static_assert(EffectVersionWord == 0x88600);

// The global flags: stored in the registration record and added to HostOutput.flags at start-up.
constexpr uint32_t EffectGlobalFlags = 0x1200;

}  // namespace vizorel
#endif  // RC_INVOKED

#endif  // VIZOREL_ENTRY_VERSION_H
