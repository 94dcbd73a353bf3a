// The video filter "Loupe (Vizorel)": its obs_source_info, registered by the module. Each
// instance is an engine session with the effect started in it. Per frame, once however many
// views draw it: the filter's target is drawn into a texture at its own size, staged into
// system memory (one staging surface, reused while the size holds), turned into the effect's
// ARGB layer, rendered by the session with the values of the filter's properties (Center from
// the properties, the pointer or a preset), and written into one dynamic texture that is then
// drawn in the target's place.
#pragma once

struct obs_source_info;

namespace kvhost::obs {

// The filter's id, as saved in scene collections.
constexpr const char* FilterId = "vizorel_loupe_filter";

const obs_source_info& LoupeFilterInfo();

}  // namespace kvhost::obs
