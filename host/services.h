// The host's service tables: utility slots at byte 8n, the suite broker and the parameter suite.
// Declares types only; kvhost fills the tables, the effect only calls through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace kv {

// The per-pixel function ForEachPixel runs: (user value, x, y, input pixel, output pixel).
// A non-zero result becomes ForEachPixel's result.
using PixelFn = int32_t (*)(void* user, int32_t x, int32_t y, Pixel8* in, Pixel8* out) noexcept;

// Sample the layer `block->source` at a 16.16 position into `dest`; any thread; result passed on.
using SampleAtFn = int32_t (*)(EffectRef effect, Fixed16 x, Fixed16 y, const SamplingBlock* block,
                               Pixel8* dest) noexcept;
// Copy `src` (rectangle or whole when null) into `dst` (rectangle or whole when null).
using CopyBufferFn = int32_t (*)(EffectRef effect, const ImageBuffer* src, ImageBuffer* dst,
                                 const IntRect* srcRect, const IntRect* dstRect) noexcept;
// Fill `dst` with `colour` inside `rect`; both null: every byte 0.
using ClearBufferFn = int32_t (*)(EffectRef effect, const Pixel8* colour, const IntRect* rect,
                                  ImageBuffer* dst) noexcept;
// Run `fn` once for every pixel of `dst` (or of `area`); first non-zero result returned.
using ForEachPixelFn = int32_t (*)(const HostInput* in, int32_t progressStart, int32_t progressEnd,
                                   const ImageBuffer* source, const IntRect* area, void* user,
                                   PixelFn fn, ImageBuffer* dst) noexcept;
// Fill `out` with a new buffer of width x height; 0 on success.
using CreateBufferFn = int32_t (*)(EffectRef effect, int32_t width, int32_t height, int32_t flags,
                                   ImageBuffer* out) noexcept;
// Dispose of a buffer made by CreateBuffer.
using ReleaseBufferFn = int32_t (*)(EffectRef effect, ImageBuffer* buffer) noexcept;
// Composite `srcRect` of `src` over `dst` at (destX, destY) with a transfer mode.
using CompositeRectFn = int32_t (*)(EffectRef effect, int32_t quality, int32_t flags, int32_t field,
                                    const IntRect* srcRect, const ImageBuffer* src,
                                    const CompositeMode* mode, const void* mask, int32_t destX,
                                    int32_t destY, ImageBuffer* dst) noexcept;
// Allocate `size` bytes of host memory; null when there is none.
using AllocHandleFn = HostHandle (*)(uint64_t size) noexcept;
using FreeHandleFn = void (*)(HostHandle handle) noexcept;
using SquareRootFn = double (*)(double value) noexcept;
// printf-like, bounded by the destination's capacity as the host knows it.
using FormatTextFn = int32_t (*)(char* dest, const char* format, ...) noexcept;
// Copy a zero-terminated text, terminating zero included, bounded like FormatText.
using CopyTextFn = int32_t (*)(char* dest, const char* text) noexcept;

struct HostUtilities {
  void* reservedSlot0;
  SampleAtFn sampleAt;  // slot 1
  void* reservedSlots2To7[6];
  CopyBufferFn copyBuffer;    // slot 8
  ClearBufferFn clearBuffer;  // slot 9
  void* reservedSlot10;
  ForEachPixelFn forEachPixel;  // slot 11
  void* reservedSlots12To13[2];
  CreateBufferFn createBuffer;    // slot 14
  ReleaseBufferFn releaseBuffer;  // slot 15
  void* reservedSlots16To17[2];
  CompositeRectFn compositeRect;  // slot 18
  void* reservedSlot19;
  AllocHandleFn allocHandle;  // slot 20
  void* reservedSlots21To22[2];
  FreeHandleFn freeHandle;  // slot 23
  void* reservedSlots24To38[15];
  SquareRootFn squareRoot;  // slot 39
  void* reservedSlot40;
  FormatTextFn formatText;  // slot 41
  CopyTextFn copyText;      // slot 42
};
static_assert(offsetof(HostUtilities, sampleAt) == 8 * 1);
static_assert(offsetof(HostUtilities, copyBuffer) == 8 * 8);
static_assert(offsetof(HostUtilities, clearBuffer) == 8 * 9);
static_assert(offsetof(HostUtilities, forEachPixel) == 8 * 11);
static_assert(offsetof(HostUtilities, createBuffer) == 8 * 14);
static_assert(offsetof(HostUtilities, releaseBuffer) == 8 * 15);
static_assert(offsetof(HostUtilities, compositeRect) == 8 * 18);
static_assert(offsetof(HostUtilities, allocHandle) == 8 * 20);
static_assert(offsetof(HostUtilities, freeHandle) == 8 * 23);
static_assert(offsetof(HostUtilities, squareRoot) == 8 * 39);
static_assert(offsetof(HostUtilities, formatText) == 8 * 41);
static_assert(offsetof(HostUtilities, copyText) == 8 * 42);
static_assert(sizeof(HostUtilities) == 8 * 43);

// Acquire: (name, version, &suite); success is a non-null suite, whatever the result says.
using AcquireSuiteFn = int32_t (*)(const char* name, int32_t version, const void** suite) noexcept;
// Release: (name, version); result not looked at.
using ReleaseSuiteFn = int32_t (*)(const char* name, int32_t version) noexcept;

struct SuiteBroker {
  AcquireSuiteFn acquireSuite;  // slot 0
  ReleaseSuiteFn releaseSuite;  // slot 1
};
static_assert(offsetof(SuiteBroker, acquireSuite) == 0);
static_assert(offsetof(SuiteBroker, releaseSuite) == 8);

constexpr const char* ParamUtilsSuiteName = "PF Param Utils Suite";
constexpr int32_t ParamUtilsSuiteVersion = 3;

// The host takes over the UI state (uiFlags) of the control at `position` from `record`.
using UpdateControlUiFn = int32_t (*)(EffectRef effect, int32_t position,
                                      const ParamRecord* record) noexcept;

struct ParamUtilsSuite {
  UpdateControlUiFn updateControlUi;  // slot 0
};
static_assert(offsetof(ParamUtilsSuite, updateControlUi) == 0);

// The entry point every command arrives through.
using FilterMainFn = int32_t (*)(int32_t command, HostInput* in, HostOutput* out,
                                 ParamRecord** params, ImageBuffer* output);

}  // namespace kv
