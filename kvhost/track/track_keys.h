// A track turned into what other tools take: Center keys in a render preset (one a frame, over
// a base preset's controls), what the lens does outside the frames tracked, and the plain CSV
// "frame,x,y,confidence" in both directions; the offset and the smoothing applied on the way.
// Knows nothing of how the track was made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/track/track_job.h"

namespace kvhost::track {

// The point control the keys drive, and the one that switches the lens off.
constexpr const char* CenterControl = "Center";
constexpr const char* OpacityControl = "Opacity";
// Opacity in full, where a preset leaves it at the effect's default.
constexpr const char* FullOpacity = "100";

// What the lens does on the frames before and after the track: stays at the first and the last
// key, or is switched off.
enum class Outside { Hold, Off };
// "hold", "off"; nullopt for anything else.
std::optional<Outside> ParseOutside(std::string_view text);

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

// A lookup that knows Center as a point and Opacity as a number and takes any other name as text
// kept as written, so a base preset passes through unchanged without the plug-in at hand.
engine::KindLookup TrackControlKinds();

// Puts one Center key per frame into `preset`, in place of any Center it had; with
// Outside::Off also the Opacity keys of SwitchOffOutside. Empty or one line (a position
// outside what Center takes, among them).
std::string PutTrackInPreset(const std::vector<TrackedFrame>& frames, engine::Preset& preset,
                             Outside outside = Outside::Hold);

// Opacity keys that switch the lens off outside frames `first` to `last`: 0 up to the frame
// before and from the frame after, each held, and over the range the Opacity `animation` had
// there (its keys inside the range kept, `inForce` where it has no Opacity at all). `opacity`
// is the control's name as the animation knows it. Empty or one line.
std::string SwitchOffOutside(engine::Animation& animation, int64_t first, int64_t last,
                             const std::string& opacity, const std::string& inForce);

// The Center position as the keys write it is within what the control takes (16.16 pixels).
bool CenterTakes(double v);

// "frame,x,y,confidence" with a header line; written to a temporary name, then renamed.
std::string WriteTrackCsv(const std::string& path, const std::vector<TrackedFrame>& frames);
// Reads that form; the header and the confidence column are optional (confidence 1 then).
// Frames must rise. Empty on success, else one line naming the file and line.
std::string ReadTrackCsv(const std::string& path, std::vector<TrackedFrame>& frames);

// A number as the keys and the CSV write it: up to three decimals, no trailing zeros.
std::string FormatCoordinate(double v);

}  // namespace kvhost::track
