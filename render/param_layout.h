// The controls' stable ids by name, for the frei0r filter's table until it learns them from the
// plug-in's registration; the effect itself reads schema/control_table.h.
#pragma once

#include <cstdint>

#include "schema/control_table.h"

namespace vizorel {

constexpr int32_t IdShape = ControlAt(ParamShape).id;
constexpr int32_t IdCenter = ControlAt(ParamCenter).id;
constexpr int32_t IdMagnification = ControlAt(ParamMagnification).id;
constexpr int32_t IdLink = ControlAt(ParamLink).id;
constexpr int32_t IdSize = ControlAt(ParamSize).id;
constexpr int32_t IdFeather = ControlAt(ParamFeather).id;
constexpr int32_t IdOpacity = ControlAt(ParamOpacity).id;
constexpr int32_t IdScaling = ControlAt(ParamScaling).id;
constexpr int32_t IdBlendingMode = ControlAt(ParamBlendingMode).id;
constexpr int32_t IdResizeLayer = ControlAt(ParamResizeLayer).id;

}  // namespace vizorel
