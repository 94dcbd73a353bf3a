// Places the registration record in the ELF section "PIPL" of the Linux build, where kvhost's
// reader finds it. The Windows build carries the same bytes as a resource instead.
#include "entry/registration.h"

#if !defined(_WIN32)
namespace vizorel {

[[gnu::section("PIPL"), gnu::used]] const std::array<uint8_t, RegistrationRecordSize>
    RegistrationSection = RegistrationRecordBytes;

}  // namespace vizorel
#endif
