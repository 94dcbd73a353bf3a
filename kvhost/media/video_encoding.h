// How kvhost writes a video: the codec per extension (or as asked) and its pixel format for the
// frame's size, the audio copied where the container holds it and encoded again where not, the
// frames repeated so that each keeps its source's time, and the line that says why ffmpeg
// failed. Pure: it builds ffmpeg's arguments and reads its words, and runs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost::media {

// What the user asked of the video encoder; empty and -1 for the extension's own choice.
struct EncodeOptions {
  std::string codec;  // an ffmpeg encoder: libx264, libx265, libvpx-vp9, prores_ks, ffv1, ...
  int32_t crf = -1;   // the constant-rate quality of x264, x265, VP9 and AV1 (lower is better)
};

// Empty when the options name an encoder and a quality kvhost passes on, else one line.
std::string CheckEncodeOptions(const EncodeOptions& options);

struct VideoEncoding {
  std::vector<std::string> arguments;  // ffmpeg's output options for the video stream
  int32_t width = 0, height = 0;       // the coded size: a frame's, padded to even sides for
                                       // the 4:2:0 of H.264 and H.265
  std::string note;                    // the padding, said once; empty when there is none
};

// The encoding of `path`'s video for frames of width x height. By extension, unless the
// options say otherwise: .mp4 .m4v .mkv H.264 (x264, quality 16, 4:2:0, which every player
// plays), .mov ProRes 4444 with alpha, .webm VP9 with alpha, .avi MPEG-4 part 2 (quality 3),
// anything else ffmpeg's own choice for the container.
VideoEncoding ChooseVideoEncoding(const std::string& path, int32_t width, int32_t height,
                                  const EncodeOptions& options);

// The audio options for `path` taking a stream of `codec` (ffprobe's codec name): a copy when
// the container holds that codec, else the container's own codec (Opus for WebM, AAC for MP4
// and QuickTime, MP3 for AVI).
std::vector<std::string> AudioArguments(const std::string& path, const std::string& codec);
// The audio options that encode for `path`'s container in its own codec, whatever the source's
// (a stretch cut to the sample, which no copy can be); empty: ffmpeg's own choice.
std::vector<std::string> ContainerAudioArguments(const std::string& path);

// ffmpeg's first line that says what went wrong, without the "[muxer @ 0x...]" it starts with;
// empty for no text.
std::string FirstMeaningfulLine(const std::string& errors);

// How many times each frame goes to the encoder so that it is shown at its own time: frame i of
// presentation time times[i] (in seconds, ascending) holds the slots of 1/rate seconds from its
// time to the next frame's, the last one to `end` (the video's end). At least one slot each.
std::vector<int64_t> SlotsPerFrame(const std::vector<double>& times, double end, int32_t rateNum,
                                   int32_t rateDen);

}  // namespace kvhost::media
