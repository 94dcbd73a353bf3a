// Where the host finds an effect's registration record in a Windows library: the resource of
// type "PIPL" with this id, in this language. Shared by the effect's resource script and
// kvhost's reader, so everything above the RC_INVOKED guard stays plain preprocessor text.
#ifndef KV_HOST_REGISTRATION_RESOURCE_H
#define KV_HOST_REGISTRATION_RESOURCE_H

#define KV_REGISTRATION_RESOURCE_ID 16000
#define KV_REGISTRATION_PRIMARY_LANGUAGE 9 /* English */
#define KV_REGISTRATION_SUBLANGUAGE 1      /* United States */

#ifndef RC_INVOKED
#include <cstdint>

namespace kv {

constexpr uint32_t RegistrationResourceId = KV_REGISTRATION_RESOURCE_ID;
// The language id the two parts make, as the resource directory stores it.
constexpr uint32_t RegistrationResourceLanguage =
    (KV_REGISTRATION_SUBLANGUAGE << 10) | KV_REGISTRATION_PRIMARY_LANGUAGE;
static_assert(RegistrationResourceLanguage == 1033);

}  // namespace kv
#endif  // RC_INVOKED

#endif  // KV_HOST_REGISTRATION_RESOURCE_H
