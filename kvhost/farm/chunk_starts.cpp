// One reading in order that keeps only the chunks' first frames, then a read from each, a few
// side by side.
#include "kvhost/farm/chunk_starts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "kvhost/core/cores.h"
#include "kvhost/media/video.h"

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

std::string CheckChunkStarts(const media::VideoClip& clip,
                             const std::vector<std::vector<int64_t>>& chunks,
                             const std::vector<std::string>& chunkFrames) {
  const std::string& input = clip.path;
  const media::VideoFrameTimes& times = clip.times;

  std::map<int64_t, uint64_t> inOrder;
  media::VideoReadOptions whole;
  for (const auto& c : chunks)
    if (!c.empty() && (whole.only.empty() || c.front() > whole.only.back()))
      whole.only.push_back(c.front());
  media::VideoReader reader;
  if (std::string e = reader.OpenAt(clip, whole); !e.empty()) return e;
  engine::Frame frame;
  for (int64_t n : whole.only) {
    bool atEnd = false;
    if (std::string e = reader.ReadFrame(frame, atEnd); !e.empty()) return e;
    if (atEnd) return media::NoSuchFrame(input, n, times.count);
    inOrder[n] = Checksum(frame);
  }

  // Each chunk's read on its own ffmpeg, a few at once: most of the cost is decoding up to each
  // start. The first chunk in order that fails is the one named.
  std::vector<std::string> verdicts(chunks.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    media::VideoReader from;
    engine::Frame first;
    for (size_t i; (i = next++) < chunks.size();) {
      if (chunks[i].empty()) continue;
      media::VideoReadOptions options;
      options.firstFrame = chunks[i].front();
      options.lastFrame = chunks[i].back();
      bool atEnd = false;
      std::string e = from.OpenAt(clip, options);
      if (e.empty()) e = from.ReadFrame(first, atEnd);
      if (e.empty() && atEnd) e = media::NoSuchFrame(input, options.firstFrame, times.count);
      if (!e.empty())
        verdicts[i] = "chunk " + std::to_string(i) + ": " + e;
      else if (Checksum(first) != inOrder.at(options.firstFrame))
        verdicts[i] = "chunk " + std::to_string(i) + " (frames " + chunkFrames[i] +
                      ") did not start on " + input + "'s frame " +
                      std::to_string(options.firstFrame) +
                      ": a read from there gives other pixels than a reading in order";
    }
  };
  const size_t threads = std::min<size_t>(chunks.size(), std::clamp(UsableCores() / 2, 1, 4));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (const std::string& v : verdicts)
    if (!v.empty()) return v;
  return {};
}

}  // namespace kvhost::farm
