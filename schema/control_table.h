// The effect's ten controls as one table: each control's position in the parameter array, the id
// the host stores with its projects, its kind, the string-table indices of its texts, its
// default, ranges and flags. DefineParams registers the rows in order; the render and the
// control refresh read values at the positions and with the choice values named here. Entry 0
// of the parameter array is the host's input layer.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "schema/string_indices.h"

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

// Popup values are 1-based entry numbers of the choices text, dividers ("(-") counted.

// Shape.
constexpr int32_t ShapeCircle = 1;
constexpr int32_t ShapeSquare = 2;

// Link.
constexpr int32_t LinkNone = 1;
constexpr int32_t LinkSize = 2;            // Size To Magnification
constexpr int32_t LinkSizeAndFeather = 3;  // Size & Feather To Magnification

// Scaling; the lens record takes these values as its scaling modes.
constexpr int32_t ScalingStandard = 1;
constexpr int32_t ScalingSoft = 2;
constexpr int32_t ScalingScatter = 3;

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

// Every control is registered with its default as its value.
// A row fills the member of its kind; the other members stay zero and are never read.
struct PopupRow {
  int32_t choices = 0;  // string index of the "a|b|c" text
  int16_t count = 0;    // entries of that text
  int16_t defaultChoice = 0;
};
struct PointRow {
  int32_t defaultX = 0;  // whole numbers
  int32_t defaultY = 0;
  uint8_t flag = 0;
};
struct SliderRow {  // whole numbers, registered as 16.16
  int32_t defaultValue = 0;
  int32_t validMin = 0;
  int32_t validMax = 0;
  int32_t sliderMin = 0;
  int32_t sliderMax = 0;
  int16_t precision = 0;
  int16_t displayFlags = 0;
};
struct CheckboxRow {
  uint8_t defaultValue = 0;  // 0 off, 1 on
  int32_t label = 0;         // string index of the text shown beside the box
};

struct ControlRow {
  int32_t position = 0;
  int32_t id = 0;
  int32_t kind = 0;
  int32_t name = 0;   // string index
  int32_t flags = 0;  // ParamRecord.flags
  // DefineParams fills one record for all ten controls and zeroes it only before the rows that
  // say so: a byte a control does not write keeps what the rows before it left there, which is
  // what the host has always been given.
  bool zeroesRecord = false;
  PopupRow popup{};
  PointRow point{};
  SliderRow slider{};
  CheckboxRow checkbox{};
};

// Opacity's flags of 32 are Feather's, and Blending Mode's and Resize Layer's 0 are Scaling's:
// the host was first given them carried over from the control before, and keeps them.
inline constexpr ControlRow ControlTable[] = {
    {.position = ParamShape,
     .id = 10,
     .kind = kv::KindPopup,
     .name = StrShapeName,
     .zeroesRecord = true,
     .popup = {StrShapeChoices, 2, ShapeCircle}},
    {.position = ParamCenter,
     .id = 1,
     .kind = kv::KindPoint,
     .name = StrCenterName,
     .point = {50, 50, 0}},
    {.position = ParamMagnification,
     .id = 3,
     .kind = kv::KindFixedSlider,
     .name = StrMagnificationName,
     .slider = {150, 100, 20000, 100, 600, 1, 0}},
    {.position = ParamLink,
     .id = 11,
     .kind = kv::KindPopup,
     .name = StrLinkName,
     .flags = 64,
     .popup = {StrLinkChoices, 3, LinkNone}},
    {.position = ParamSize,
     .id = 2,
     .kind = kv::KindFixedSlider,
     .name = StrSizeName,
     .zeroesRecord = true,
     .slider = {100, 1, 4000, 10, 600, 1, 0}},
    {.position = ParamFeather,
     .id = 4,
     .kind = kv::KindFixedSlider,
     .name = StrFeatherName,
     .flags = 32,
     .slider = {0, 0, 1000, 0, 50, 1, 0}},
    {.position = ParamOpacity,
     .id = 5,
     .kind = kv::KindFixedSlider,
     .name = StrOpacityName,
     .flags = 32,
     .slider = {100, 0, 100, 0, 100, 1, 1}},
    {.position = ParamScaling,
     .id = 8,
     .kind = kv::KindPopup,
     .name = StrScalingName,
     .popup = {StrScalingChoices, 3, ScalingStandard}},
    {.position = ParamBlendingMode,
     .id = 12,
     .kind = kv::KindPopup,
     .name = StrBlendingModeName,
     .popup = {StrBlendingModeChoices, 22, BlendingNormal}},
    {.position = ParamResizeLayer,
     .id = 9,
     .kind = kv::KindCheckbox,
     .name = StrResizeLayerName,  // a blank: the label is what the user reads
     .checkbox = {0, StrResizeLayerLabel}},
};

// The row of the control at a position (1 to ParamCount - 1).
constexpr const ControlRow& ControlAt(int32_t position) { return ControlTable[position - 1]; }

}  // namespace vizorel
