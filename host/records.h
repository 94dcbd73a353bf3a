// The records exchanged with the compositing host, laid out byte for byte as the host expects,
// and the constant families of the host's side of the contract (commands, results, flags,
// kinds, transfer modes). Holds no behaviour and knows no effect; bytes the host keeps for
// itself are named gaps carrying their range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Signed 16.16 fixed point: value = raw / 65536.
using Fixed16 = int32_t;

constexpr double Fixed16ToDoubleFactor = 1.52587890625e-5;  // exactly 2^-16

// Opaque identity of one effect instance, handed back as the first argument of most services.
struct OpaqueEffect;
using EffectRef = OpaqueEffect*;

// A host memory handle: the address of a location that holds the block's address.
using HostHandle = void**;

// Commands, the first argument of FilterMain.
constexpr int32_t CmdAbout = 0;
constexpr int32_t CmdStartup = 1;
constexpr int32_t CmdShutdown = 3;
constexpr int32_t CmdDefineParams = 4;
constexpr int32_t CmdPrepareFrame = 10;
constexpr int32_t CmdRender = 11;
constexpr int32_t CmdParamChanged = 13;
constexpr int32_t CmdRefreshControls = 14;

// Results.
constexpr int32_t ErrNone = 0;
constexpr int32_t ErrOutOfMemory = 4;
constexpr int32_t ErrSuiteFailure = 516;

// Bits of HostOutput.flags.
constexpr uint32_t OutFlagShowMessage = 0x100;
constexpr uint32_t OutFlagControlUiChanged = 0x20000;  // a control's UI state was handed over

// Control kinds.
constexpr int32_t KindFixedSlider = 2;
constexpr int32_t KindCheckbox = 4;
constexpr int32_t KindPoint = 6;
constexpr int32_t KindPopup = 7;

// Entry 0 of the parameter array is the input layer; the effect's controls follow it in the
// order the effect registered them.
constexpr int32_t ParamInput = 0;

// The largest width or height of a layer or buffer: the host allocates nothing larger, and an
// effect states no larger output.
constexpr int32_t MaxLayerSide = 29999;

// ParamRecord.uiFlags
constexpr int32_t UiFlagGreyed = 32;

// One pixel: straight colour, alpha first.
struct Pixel8 {
  uint8_t alpha;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};
static_assert(sizeof(Pixel8) == 4);
static_assert(offsetof(Pixel8, alpha) == 0);
static_assert(offsetof(Pixel8, red) == 1);
static_assert(offsetof(Pixel8, green) == 2);
static_assert(offsetof(Pixel8, blue) == 3);

// Half-open: right and bottom are exclusive.
struct IntRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
static_assert(sizeof(IntRect) == 16);
static_assert(offsetof(IntRect, left) == 0);
static_assert(offsetof(IntRect, top) == 4);
static_assert(offsetof(IntRect, right) == 8);
static_assert(offsetof(IntRect, bottom) == 12);

// An image in host memory. The host's full record may be longer; bytes 0 to 23 and everything
// past the height are the host's own. kvhost uses exactly this size. Pixel (x, y) is the Pixel8
// at data + rowBytes * y + 4 * x, computed in 64 bits; rowBytes is at least 4 * width in size
// and negative when the rows run upward in memory. 0 .. MaxLayerSide pixels a side.
struct ImageBuffer {
  uint8_t hostBytes0To23[24];
  uint8_t* data;  // first byte of the top row
  int32_t rowBytes;
  int32_t width;
  int32_t height;
  uint8_t hostBytes44To47[4];
};
static_assert(offsetof(ImageBuffer, data) == 24);
static_assert(offsetof(ImageBuffer, rowBytes) == 32);
static_assert(offsetof(ImageBuffer, width) == 36);
static_assert(offsetof(ImageBuffer, height) == 40);
static_assert(sizeof(ImageBuffer) == 48);

// Parameter block of SampleAt; 104 bytes, only the source is ever set.
struct SamplingBlock {
  uint8_t hostBytes0To15[16];
  const ImageBuffer* source;
  uint8_t hostBytes24To103[80];
};
static_assert(offsetof(SamplingBlock, source) == 16);
static_assert(sizeof(SamplingBlock) == 104);

// CompositeMode.mode: the host's transfer modes. 0 is plain source-over; the gaps are numbers
// the host does not know.
constexpr int32_t TransferNormal = 0;
constexpr int32_t TransferAdd = 4;
constexpr int32_t TransferMultiply = 5;
constexpr int32_t TransferScreen = 6;
constexpr int32_t TransferOverlay = 7;
constexpr int32_t TransferSoftLight = 8;
constexpr int32_t TransferHardLight = 9;
constexpr int32_t TransferDarken = 10;
constexpr int32_t TransferLighten = 11;
constexpr int32_t TransferDifference = 12;
constexpr int32_t TransferHue = 13;
constexpr int32_t TransferSaturation = 14;
constexpr int32_t TransferColor = 15;
constexpr int32_t TransferLuminosity = 16;
constexpr int32_t TransferColorDodge = 23;
constexpr int32_t TransferColorBurn = 24;
constexpr int32_t TransferExclusion = 25;

// Transfer-mode record of CompositeRect; 16 bytes.
struct CompositeMode {
  int32_t mode;
  uint8_t hostBytes4To7[4];
  uint8_t opacity;
  uint8_t flag;
  uint8_t hostBytes10To15[6];
};
static_assert(offsetof(CompositeMode, mode) == 0);
static_assert(offsetof(CompositeMode, opacity) == 8);
static_assert(offsetof(CompositeMode, flag) == 9);
static_assert(sizeof(CompositeMode) == 16);

// Value areas of ParamRecord, by kind; each starts at byte 56 of the record (offsets below are
// from the start of the record).
struct PopupValue {
  int32_t value;  // 1-based
  int16_t choiceCount;
  int16_t defaultChoice;  // 1-based
  const char* choices;    // "a|b|c", owned by the string table
};
struct PointValue {
  Fixed16 x;
  Fixed16 y;
  uint8_t bytes64To66[3];
  uint8_t flag;
  Fixed16 defaultX;
  Fixed16 defaultY;
};
struct FixedSliderValue {
  Fixed16 value;
  char text60To91[32];
  char text92To123[32];
  Fixed16 validMin;
  Fixed16 validMax;
  Fixed16 sliderMin;
  Fixed16 sliderMax;
  Fixed16 defaultValue;
  int16_t precision;
  int16_t displayFlags;
};
struct CheckboxValue {
  int32_t value;  // 0 off, anything else on
  uint8_t defaultValue;
  uint8_t bytes61To63[3];
  const char* label;
};

// One control's definition and current value; always handled as a whole 176-byte block.
struct ParamRecord {
  int32_t id;
  int32_t uiFlags;
  uint8_t bytes8To11[4];
  int32_t kind;
  char name[32];
  int32_t flags;
  uint8_t bytes52To55[4];
  union {
    PopupValue popup;
    PointValue point;
    FixedSliderValue slider;
    CheckboxValue checkbox;
    ImageBuffer layer;  // entry 0, the input layer
    uint8_t bytes56To175[120];
  } u;
};
static_assert(offsetof(ParamRecord, id) == 0);
static_assert(offsetof(ParamRecord, uiFlags) == 4);
static_assert(offsetof(ParamRecord, kind) == 12);
static_assert(offsetof(ParamRecord, name) == 16);
static_assert(sizeof(ParamRecord::name) == 32);
static_assert(offsetof(ParamRecord, flags) == 48);
static_assert(offsetof(ParamRecord, u) == 56);
static_assert(offsetof(ParamRecord, u.popup.value) == 56);
static_assert(offsetof(ParamRecord, u.popup.choiceCount) == 60);
static_assert(offsetof(ParamRecord, u.popup.defaultChoice) == 62);
static_assert(offsetof(ParamRecord, u.popup.choices) == 64);
static_assert(offsetof(ParamRecord, u.point.x) == 56);
static_assert(offsetof(ParamRecord, u.point.y) == 60);
static_assert(offsetof(ParamRecord, u.point.flag) == 67);
static_assert(offsetof(ParamRecord, u.point.defaultX) == 68);
static_assert(offsetof(ParamRecord, u.point.defaultY) == 72);
static_assert(offsetof(ParamRecord, u.slider.value) == 56);
static_assert(offsetof(ParamRecord, u.slider.text60To91) == 60);
static_assert(offsetof(ParamRecord, u.slider.text92To123) == 92);
static_assert(offsetof(ParamRecord, u.slider.validMin) == 124);
static_assert(offsetof(ParamRecord, u.slider.validMax) == 128);
static_assert(offsetof(ParamRecord, u.slider.sliderMin) == 132);
static_assert(offsetof(ParamRecord, u.slider.sliderMax) == 136);
static_assert(offsetof(ParamRecord, u.slider.defaultValue) == 140);
static_assert(offsetof(ParamRecord, u.slider.precision) == 144);
static_assert(offsetof(ParamRecord, u.slider.displayFlags) == 146);
static_assert(offsetof(ParamRecord, u.checkbox.value) == 56);
static_assert(offsetof(ParamRecord, u.checkbox.defaultValue) == 60);
static_assert(offsetof(ParamRecord, u.checkbox.label) == 64);
static_assert(offsetof(ParamRecord, u.layer) == 56);
static_assert(sizeof(ParamRecord) == 176);

struct HostUtilities;
struct SuiteBroker;

// The four services in HostInput itself; each is called on the thread of the running command.

// (effect, -1, record): registers one control at the next position of the parameter array; the
// host copies the record during the call, the texts its choices and label point at must live as
// long as the instance (they are the string table's). A non-zero result ends the registration.
using AddParamFn = int32_t (*)(EffectRef effect, int32_t index, const ParamRecord* record) noexcept;
// (&variable, OpenStringTableFlags): the variable holds the StringTableDescriptor's address on
// entry and, on 0, the open table's handle. The descriptor and its entries stay the effect's
// and must stay valid until CloseStringTable.
using OpenStringTableFn = int32_t (*)(void** descriptorOrTable, int32_t flags) noexcept;
// (table, index, 0, 0): the text to show for that entry (a translation, or the key's default
// text), valid until the table is closed; null when there is none.
using GetStringFn = const char* (*)(void* table, int32_t index, int32_t zero1,
                                    int32_t zero2) noexcept;
// (&handle): closes an open table, once; the result is not looked at.
using CloseStringTableFn = int32_t (*)(void** table) noexcept;

// The host's per-call input. The host's record may be longer; kvhost uses exactly this size.
struct HostInput {
  uint8_t hostBytes0To15[16];
  AddParamFn addParam;
  uint8_t hostBytes24To95[72];
  OpenStringTableFn openStringTable;
  GetStringFn getString;
  CloseStringTableFn closeStringTable;
  uint8_t hostBytes120To175[56];
  const HostUtilities* utilities;
  EffectRef effectRef;
  int32_t quality;
  uint8_t hostBytes196To243[48];
  int32_t field;
  uint8_t hostBytes248To275[28];
  int32_t outputOriginX;
  int32_t outputOriginY;
  int32_t downsampleXNum;
  uint32_t downsampleXDen;
  int32_t downsampleYNum;
  uint32_t downsampleYDen;
  uint8_t hostBytes300To311[12];
  HostHandle globalData;
  uint8_t hostBytes320To383[64];
  const SuiteBroker* suiteBroker;  // may be null
};
static_assert(offsetof(HostInput, addParam) == 16);
static_assert(offsetof(HostInput, openStringTable) == 96);
static_assert(offsetof(HostInput, getString) == 104);
static_assert(offsetof(HostInput, closeStringTable) == 112);
static_assert(offsetof(HostInput, utilities) == 176);
static_assert(offsetof(HostInput, effectRef) == 184);
static_assert(sizeof(HostInput::effectRef) == 8);
static_assert(offsetof(HostInput, quality) == 192);
static_assert(offsetof(HostInput, field) == 244);
static_assert(offsetof(HostInput, outputOriginX) == 276);
static_assert(offsetof(HostInput, outputOriginY) == 280);
static_assert(offsetof(HostInput, downsampleXNum) == 284);
static_assert(offsetof(HostInput, downsampleXDen) == 288);
static_assert(offsetof(HostInput, downsampleYNum) == 292);
static_assert(offsetof(HostInput, downsampleYDen) == 296);
static_assert(offsetof(HostInput, globalData) == 312);
static_assert(offsetof(HostInput, suiteBroker) == 384);
static_assert(sizeof(HostInput) == 392);

// Capacity kvhost gives HostOutput.message; the effect itself never relies on it.
constexpr int32_t HostMessageCapacity = 256;

// The host's per-call output. The effect only adds bits to flags, never clears them.
struct HostOutput {
  uint32_t version;
  uint8_t hostBytes4To39[36];
  HostHandle globalData;
  int32_t paramCount;
  uint8_t hostBytes52To79[28];
  int32_t width;
  int32_t height;
  int32_t originX;
  int32_t originY;
  uint32_t flags;
  char message[HostMessageCapacity];
};
static_assert(offsetof(HostOutput, version) == 0);
static_assert(offsetof(HostOutput, globalData) == 40);
static_assert(offsetof(HostOutput, paramCount) == 48);
static_assert(offsetof(HostOutput, width) == 80);
static_assert(offsetof(HostOutput, height) == 84);
static_assert(offsetof(HostOutput, originX) == 88);
static_assert(offsetof(HostOutput, originY) == 92);
static_assert(offsetof(HostOutput, flags) == 96);
static_assert(offsetof(HostOutput, message) == 100);

}  // namespace kv
