// The host's utility services: the table HostInput.utilities points at, slot n at byte 8n.
// Declares types only; the host fills the table, the effect only calls through it.
//
// Threads. Commands of one instance arrive one at a time. Every service is called on the thread
// of the running command, except SampleAt and SquareRoot: a pixel function that ForEachPixel
// runs may call those two from any of the host's pool threads, many at once.
// Records. Every record passed by address is the caller's and is read (or filled) during the
// call only; the host keeps no address of the effect's records past the call.
// Results. 0 is success; any other result is the host's own error number, which the effect
// passes on unchanged as its command's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace kv {

// The function ForEachPixel runs: (user, x, y, in, out). Called for every pixel of the pass,
// on several pool threads at once and in no fixed order, so it may write only `*out` and may
// call only SampleAt and SquareRoot. `in` is the source's pixel at (x, y), transparent black
// where the source has none; without a source it is `out` itself. A non-zero result stops the
// pass and becomes ForEachPixel's result.
using PixelFn = int32_t (*)(void* user, int32_t x, int32_t y, Pixel8* in, Pixel8* out) noexcept;

// (effect, x, y, block, dest): block->source sampled at the 16.16 position into *dest:
// bilinear, interpolated in premultiplied space and returned straight; an integer position is
// that pixel exactly, pixels outside the layer are transparent black. Any thread. On failure
// *dest is not defined.
using SampleAtFn = int32_t (*)(EffectRef effect, Fixed16 x, Fixed16 y, const SamplingBlock* block,
                               Pixel8* dest) noexcept;

// (effect, src, dst, srcRect, dstRect): the rectangles (null: the whole buffer) are matched at
// their top-left corners over the smaller of their sizes, and only pixels inside both buffers
// are copied. src and dst may be the same buffer.
using CopyBufferFn = int32_t (*)(EffectRef effect, const ImageBuffer* src, ImageBuffer* dst,
                                 const IntRect* srcRect, const IntRect* dstRect) noexcept;

// (effect, colour, rect, dst): the pixels of rect (null: the whole buffer), clipped to dst,
// set to *colour (null: every byte 0).
using ClearBufferFn = int32_t (*)(EffectRef effect, const Pixel8* colour, const IntRect* rect,
                                  ImageBuffer* dst) noexcept;

// (in, progressStart, progressEnd, source, area, user, fn, dst): fn once for every pixel of
// area (null: the whole of dst) inside dst, the rows split over the host's pool threads; returns
// when the pass is over. `in` is the HostInput of the running command; progressStart and
// progressEnd are the range the host shows progress in (the effect passes 0 and dst's height);
// source may be null; `user` must stay valid and unchanged during the pass. The result is 0 or
// the first non-zero result of fn (the lowest row's, kvhost); after a failure the rest of the
// pixels may or may not have been visited. Not to be called from a pixel function.
using ForEachPixelFn = int32_t (*)(const HostInput* in, int32_t progressStart, int32_t progressEnd,
                                   const ImageBuffer* source, const IntRect* area, void* user,
                                   PixelFn fn, ImageBuffer* dst) noexcept;

// What CreateBuffer may write at `out`: the host's buffer record can be longer than ImageBuffer
// (kvhost's is not), so `out` must have this much room.
constexpr size_t BufferRecordRoom = 256;

// (effect, width, height, flags, out): *out filled with a new buffer of 1 .. MaxLayerSide pixels
// a side, every byte 0; flags 0. The pixels are the host's; the effect must give the buffer back
// with ReleaseBuffer before the command returns, on every path (a buffer still alive when a
// command returns is a fault in kvhost).
using CreateBufferFn = int32_t (*)(EffectRef effect, int32_t width, int32_t height, int32_t flags,
                                   ImageBuffer* out) noexcept;

// (effect, buffer): disposes of a buffer that CreateBuffer made in this command; its pixels are
// gone at once. Once per buffer, also when the result is a failure, which the effect passes on.
using ReleaseBufferFn = int32_t (*)(EffectRef effect, ImageBuffer* buffer) noexcept;

// (effect, quality, flags, field, srcRect, src, mode, mask, destX, destY, dst): srcRect of src
// (null: the whole of it) composited source-over onto dst with its top-left at (destX, destY),
// blended by mode->mode (a Transfer* number) with the source's alpha scaled by mode->opacity;
// straight 8-bit colour in and out. quality, flags and field are the host's own values, passed
// on; mask is null. A mode number the host does not know fails.
using CompositeRectFn = int32_t (*)(EffectRef effect, int32_t quality, int32_t flags, int32_t field,
                                    const IntRect* srcRect, const ImageBuffer* src,
                                    const CompositeMode* mode, const void* mask, int32_t destX,
                                    int32_t destY, ImageBuffer* dst) noexcept;

// (size): a handle to `size` bytes of host memory, the effect's until FreeHandle and kept
// across commands; reach the block through the handle at each use. Null when there is none.
using AllocHandleFn = HostHandle (*)(uint64_t size) noexcept;

// (handle): gives back a handle from AllocHandle; once (a second free is a fault in kvhost).
using FreeHandleFn = void (*)(HostHandle handle) noexcept;

// (value): its square root. Any thread.
using SquareRootFn = double (*)(double value) noexcept;

// (dest, format, ...): printf-like. dest is HostOutput.message or a ParamRecord.name, and the
// host writes no more than that field holds, terminating zero included.
using FormatTextFn = int32_t (*)(char* dest, const char* format, ...) noexcept;

// (dest, text): text copied, terminating zero included, into dest, bounded like FormatText.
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

}  // namespace kv
