// Frames between the byte order most hosts hand pictures over in (R, G, B, A in memory: frei0r's
// RGBA8888, OBS's GS_RGBA textures) and the effect's pixel (A, R, G, B, straight colour). The
// host's side is straight (frei0r) or premultiplied by alpha (OBS); rows of the host's side may
// be padded (any stride), the engine's Frame is packed. Large frames are converted on the pool's
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvhost/core/pixel_services.h"
#include "kvhost/engine/frame.h"

namespace kvhost::engine {

// Premultiplied colour becomes straight as round(c * 255 / alpha), and straight goes back as
// round(c * alpha / 255), so a pixel that goes in and comes back unchanged keeps its bytes.
enum class Alpha { Straight, Premultiplied };

// `rgba` holds out.Height() rows of out.Width() pixels, `stride` bytes apart.
void RgbaRowsToFrame(const uint8_t* rgba, size_t stride, Frame& out, PixelPass& pool,
                     Alpha alpha = Alpha::Straight) noexcept;
// `rgba` receives in.Height() rows of in.Width() pixels, `stride` bytes apart.
void FrameToRgbaRows(const Frame& in, uint8_t* rgba, size_t stride, PixelPass& pool,
                     Alpha alpha = Alpha::Straight) noexcept;

}  // namespace kvhost::engine
