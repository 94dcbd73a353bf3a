// The effect's controls as the parameter array carries them: each control's position, the id it
// is registered with (stable, stored by the host with its projects) and the values of its popup
// choices (1-based, dividers counted). DefineParams registers them in position order; the render
// and the control refresh read values by these names. Entry 0 is the host's input layer.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace vizorel {

// Positions in the parameter array.
constexpr int32_t ParamShape = 1;
constexpr int32_t ParamCenter = 2;
constexpr int32_t ParamMagnification = 3;
constexpr int32_t ParamLink = 4;
constexpr int32_t ParamSize = 5;
constexpr int32_t ParamFeather = 6;
constexpr int32_t ParamOpacity = 7;
constexpr int32_t ParamScaling = 8;
constexpr int32_t ParamBlendingMode = 9;
constexpr int32_t ParamResizeLayer = 10;
constexpr int32_t ParamCount = 11;  // the input layer and the ten controls
static_assert(kv::ParamInput == 0);

// Registered ids; they do not follow the positions, and 6 and 7 are unused.
constexpr int32_t IdShape = 10;
constexpr int32_t IdCenter = 1;
constexpr int32_t IdMagnification = 3;
constexpr int32_t IdLink = 11;
constexpr int32_t IdSize = 2;
constexpr int32_t IdFeather = 4;
constexpr int32_t IdOpacity = 5;
constexpr int32_t IdScaling = 8;
constexpr int32_t IdBlendingMode = 12;
constexpr int32_t IdResizeLayer = 9;

// Shape.
constexpr int32_t ShapeCircle = 1;
constexpr int32_t ShapeSquare = 2;
constexpr int16_t ShapeChoiceCount = 2;

// Link.
constexpr int32_t LinkNone = 1;
constexpr int32_t LinkSize = 2;            // Size To Magnification
constexpr int32_t LinkSizeAndFeather = 3;  // Size & Feather To Magnification
constexpr int16_t LinkChoiceCount = 3;

// Scaling; the lens record takes these values as its scaling modes.
constexpr int32_t ScalingStandard = 1;
constexpr int32_t ScalingSoft = 2;
constexpr int32_t ScalingScatter = 3;
constexpr int16_t ScalingChoiceCount = 3;

// Blending Mode: the lens alone, the lens over the layer, then the host's transfer modes with
// dividers among them (the render driver maps each to the host's number).
constexpr int32_t BlendingNone = 1;
constexpr int32_t BlendingNormal = 2;
constexpr int32_t BlendingLastLensAlone = 3;  // the first divider still shows the lens alone
constexpr int32_t BlendingAdd = 4;
constexpr int32_t BlendingMultiply = 5;
constexpr int32_t BlendingScreen = 6;
constexpr int32_t BlendingOverlay = 7;
constexpr int32_t BlendingSoftLight = 8;
constexpr int32_t BlendingHardLight = 9;
constexpr int32_t BlendingColorDodge = 11;
constexpr int32_t BlendingColorBurn = 12;
constexpr int32_t BlendingDarken = 14;
constexpr int32_t BlendingLighten = 15;
constexpr int32_t BlendingDifference = 16;
constexpr int32_t BlendingExclusion = 17;
constexpr int32_t BlendingHue = 19;
constexpr int32_t BlendingSaturation = 20;
constexpr int32_t BlendingColor = 21;
constexpr int32_t BlendingLuminosity = 22;
constexpr int32_t BlendingLastListed = 22;
constexpr int16_t BlendingChoiceCount = 22;

}  // namespace vizorel
