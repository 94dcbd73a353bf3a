// A track turned into what other tools take: Center keys in a render preset (one a frame, over
// a base preset's controls), and the plain CSV "frame,x,y,confidence" in both directions; the
// offset and the smoothing applied on the way. Knows nothing of how the track was made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/track/track_job.h"

namespace kvhost::track {

// The point control the keys drive.
constexpr const char* CenterControl = "Center";

struct TrackShape {
  double offsetX = 0;  // added to every position
  double offsetY = 0;
  int32_t smooth = 1;  // frames in the centred moving average; 1: none
};

constexpr int32_t MaxSmooth = 1001;

// The positions averaged over `smooth` frames centred on each (the window narrows evenly near
// the ends, so the first and last positions stay where they were), then offset.
std::vector<TrackedFrame> ShapeTrack(const std::vector<TrackedFrame>& frames,
                                     const TrackShape& shape);

// A lookup that knows Center as a point and takes any other name as text kept as written, so a
// base preset passes through unchanged without the plug-in at hand.
engine::KindLookup TrackControlKinds();

// Puts one Center key per frame into `preset`, in place of any Center it had.
std::string PutTrackInPreset(const std::vector<TrackedFrame>& frames, engine::Preset& preset);

// "frame,x,y,confidence" with a header line; written to a temporary name, then renamed.
std::string WriteTrackCsv(const std::string& path, const std::vector<TrackedFrame>& frames);
// Reads that form; the header and the confidence column are optional (confidence 1 then).
// Frames must rise. Empty on success, else one line naming the file and line.
std::string ReadTrackCsv(const std::string& path, std::vector<TrackedFrame>& frames);

// A number as the keys and the CSV write it: up to three decimals, no trailing zeros.
std::string FormatCoordinate(double v);

}  // namespace kvhost::track
