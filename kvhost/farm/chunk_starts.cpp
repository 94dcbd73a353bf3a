// One reading in order that keeps only the chunks' first frames, then a read from each.
#include "kvhost/farm/chunk_starts.h"

#include <cstring>
#include <map>

#include "kvhost/tool/video.h"

namespace kvhost::farm {

namespace {

// FNV-1a over the pixels, eight bytes at a time: a frame's checksum.
uint64_t Checksum(const engine::Frame& frame) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.Data());
  const size_t size = frame.PixelCount() * sizeof(kv::Pixel8);
  uint64_t h = 1469598103934665603ull;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    h = (h ^ word) * 1099511628211ull;
  }
  for (; at < size; ++at) h = (h ^ bytes[at]) * 1099511628211ull;
  return h;
}

}  // namespace

std::string CheckChunkStarts(const std::string& input,
                             const std::vector<std::vector<int64_t>>& chunks,
                             const std::vector<std::string>& chunkFrames) {
  tool::VideoInfo info;
  if (std::string e = tool::ProbeVideo(input, info); !e.empty()) return e;
  tool::VideoFrameTimes times;
  if (std::string e = tool::ProbeFrameTimes(input, times); !e.empty()) return e;

  std::map<int64_t, uint64_t> inOrder;
  tool::VideoReadOptions whole;
  for (const auto& c : chunks)
    if (!c.empty() && (whole.only.empty() || c.front() > whole.only.back()))
      whole.only.push_back(c.front());
  tool::VideoReader reader;
  if (std::string e = reader.OpenAt(input, info, times, whole); !e.empty()) return e;
  engine::Frame frame;
  for (int64_t n : whole.only) {
    bool atEnd = false;
    if (std::string e = reader.ReadFrame(frame, atEnd); !e.empty()) return e;
    if (atEnd) return tool::NoSuchFrame(input, n, times.count);
    inOrder[n] = Checksum(frame);
  }

  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].empty()) continue;
    tool::VideoReadOptions from;
    from.firstFrame = chunks[i].front();
    from.lastFrame = chunks[i].back();
    bool atEnd = false;
    std::string e = reader.OpenAt(input, info, times, from);
    if (e.empty()) e = reader.ReadFrame(frame, atEnd);
    if (e.empty() && atEnd) e = tool::NoSuchFrame(input, from.firstFrame, times.count);
    if (!e.empty()) return "chunk " + std::to_string(i) + ": " + e;
    if (Checksum(frame) != inOrder[from.firstFrame])
      return "chunk " + std::to_string(i) + " (frames " + chunkFrames[i] + ") did not start on " +
             input + "'s frame " + std::to_string(from.firstFrame) +
             ": a read from there gives other pixels than a reading in order";
  }
  return {};
}

}  // namespace kvhost::farm
