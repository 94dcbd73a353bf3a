// A frame as an RGBA PNG in the time the preview can afford: the rows cut into strips that are
// filtered and deflated on threads of their own, and joined into one zlib stream (each strip's
// deflate data ends on a byte boundary without closing the stream; the checksums are combined).
// Any PNG decoder reads it as it reads any other. Writes no file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/engine/frame.h"

namespace kvhost::serve {

// Straight RGBA, 8 bits a channel, each row after the Up filter, deflated at `level` (1 is the
// fastest). `threads` 0: as many as the machine has. Empty on success, else one line.
std::string EncodePngInStrips(const engine::Frame& image, std::vector<unsigned char>& out,
                              int level = 1, int32_t threads = 0);

}  // namespace kvhost::serve
