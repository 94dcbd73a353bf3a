// One frame through the host, and the loop over a job's frames with their reading and writing.
// Every check that can fail without rendering (paths, frames, values) runs before the first
// frame, so a bad job writes nothing at all.
#include "kvhost/tool/render_job.h"

#include <cmath>
#include <optional>
#include <vector>

#include "kvhost/tool/progress.h"
#include "kvhost/tool/sequence.h"
#include "kvhost/tool/video.h"

namespace kvhost::tool {

namespace {

std::string KeyText(const Track& t, const Key& k) {
  return t.name + (k.frame ? "@" + std::to_string(*k.frame) : "") +
         (k.ease ? std::string("~") + EaseName(*k.ease) : "") + "=" + k.value;
}

enum class PathKind { Still, Sequence, Video };

PathKind KindOf(const std::string& path) {
  if (IsVideoPath(path)) return PathKind::Video;
  if (IsFramePattern(path)) return PathKind::Sequence;
  return PathKind::Still;
}

std::string FrameText(int64_t frame) { return "frame " + std::to_string(frame) + ": "; }

}  // namespace

FrameRenderer::FrameRenderer(Host& host, const Animation& animation, Downsample downsample)
    : host_(host), animation_(animation), downsample_(downsample) {
  host_.SetDownsample(1, static_cast<uint32_t>(downsample_.factorX), 1,
                      static_cast<uint32_t>(downsample_.factorY));
}

std::string FrameRenderer::CheckValues() {
  for (const Track& t : animation_.Tracks()) {
    for (const Key& k : t.keys) {
      if (std::string e = host_.SetControl(t.name, k.value); !e.empty())
        return "--set \"" + KeyText(t, k) + "\": " + e;
    }
  }
  return {};
}

std::string FrameRenderer::ApplyValues(int64_t frame, int32_t fullWidth, int32_t fullHeight) {
  ControlRegistry& registry = host_.Controls();
  // Every point starts from its default each frame, so a point not set on this frame is never
  // divided by the factor twice.
  registry.PlacePointsOnLayer(fullWidth, fullHeight);
  for (const ControlValue& v : animation_.ValuesAt(frame)) {
    if (std::string e = host_.SetControl(v.name, v.value); !e.empty())
      return v.name + "=" + v.value + ": " + e;
  }
  if (downsample_.factorX != 1 || downsample_.factorY != 1) {
    for (const Control& each : registry.Controls()) {
      if (each.received.kind != kv::KindPoint) continue;
      Control* c = registry.At(each.position);
      c->current.u.point.x = ScaledFixed(c->current.u.point.x, 1.0 / downsample_.factorX);
      c->current.u.point.y = ScaledFixed(c->current.u.point.y, 1.0 / downsample_.factorY);
    }
  }
  return {};
}

std::string FrameRenderer::Render(Image& input, int64_t frame, Image& output) {
  if (std::string e = ApplyValues(frame, input.Width(), input.Height()); !e.empty())
    return FrameText(frame) + e;
  Image reduced;
  Image* layer = &input;
  if (downsample_.factorX != 1 || downsample_.factorY != 1) {
    reduced = ReduceImage(input, downsample_);
    layer = &reduced;
  }
  const kv::ImageBuffer in = layer->View();
  FrameLayout layout;
  if (int32_t r = host_.PrepareFrame(in, &layout); r != kv::ErrNone)
    return FrameText(frame) + "the plug-in's frame preparation failed with result " +
           std::to_string(r);
  const int64_t pixels = int64_t{layout.width} * layout.height;
  if (layout.width < 1 || layout.height < 1 || layout.width > MaxImageSide ||
      layout.height > MaxImageSide || pixels > MaxImagePixels)
    return FrameText(frame) + "the plug-in asked for an output of " + std::to_string(layout.width) +
           "x" + std::to_string(layout.height) + "; layers have 1 to " +
           std::to_string(MaxImageSide) + " pixels a side and at most " +
           std::to_string(MaxImagePixels) + " pixels";
  Image rendered(layout.width, layout.height);
  kv::ImageBuffer out = rendered.View();
  if (int32_t r = host_.Render(in, out); r != kv::ErrNone)
    return FrameText(frame) + "the plug-in's render failed with result " + std::to_string(r);
  rendered.CopyMetadataFrom(input);
  output = std::move(rendered);
  return {};
}

std::string RunRenderJob(const RenderPaths& paths, FrameRenderer& renderer) {
  const PathKind inKind = KindOf(paths.input);
  const PathKind outKind = KindOf(paths.output);
  FramePattern inPattern, outPattern;
  if (inKind == PathKind::Sequence)
    if (std::string e = inPattern.Parse(paths.input); !e.empty()) return e;
  if (outKind == PathKind::Sequence)
    if (std::string e = outPattern.Parse(paths.output); !e.empty()) return e;

  std::vector<int64_t> frames;
  VideoReader reader;
  Image still;
  if (inKind == PathKind::Video) {
    if (!paths.frames.empty())
      return "--frames: a video is rendered whole; --frames is for stills and sequences";
    if (outKind == PathKind::Still)
      return paths.output +
             ": a video's frames need a video or a numbered pattern (out/frame.%04d.png)";
  } else {
    if (!paths.frames.empty()) {
      if (std::string e = ParseFrames(paths.frames, frames); !e.empty()) return e;
    } else if (inKind == PathKind::Sequence) {
      if (std::string e = FindFrames(inPattern, frames); !e.empty()) return e;
    } else {
      frames = {0};
    }
    if (outKind == PathKind::Still && frames.size() != 1)
      return paths.output + ": one image cannot hold " + std::to_string(frames.size()) +
             " frames; write a numbered pattern (out/frame.%04d.png) or a video";
    if (inKind == PathKind::Sequence) {
      if (std::string e = CheckFramesExist(inPattern, frames); !e.empty()) return e;
    }
  }
  const std::string firstOutput = outKind == PathKind::Sequence
                                      ? outPattern.PathOf(frames.empty() ? 0 : frames.front())
                                      : paths.output;
  if (std::string e = CheckOutputFolder(firstOutput); !e.empty()) return e;
  if (std::string e = renderer.CheckValues(); !e.empty()) return e;
  if (inKind == PathKind::Video) {
    if (std::string e = reader.Open(paths.input); !e.empty()) return e;
  } else if (inKind == PathKind::Still) {
    if (std::string e = ReadImage(paths.input, still); !e.empty()) return e;
  }

  std::optional<ProgressBar> progress;
  if (paths.progress)
    progress.emplace(inKind == PathKind::Video ? reader.Info().frameCount
                                               : static_cast<int64_t>(frames.size()));
  VideoWriter writer;
  bool writing = false;
  auto emit = [&](int64_t frame, const Image& rendered) -> std::string {
    switch (outKind) {
      case PathKind::Still: return WriteImage(paths.output, rendered);
      case PathKind::Sequence: return WriteImage(outPattern.PathOf(frame), rendered);
      case PathKind::Video: break;
    }
    if (!writing) {
      const bool fromVideo = inKind == PathKind::Video;
      const VideoInfo& info = reader.Info();
      if (std::string e = writer.Open(paths.output, rendered.Width(), rendered.Height(),
                                      fromVideo ? info.rateNum : paths.rateNum,
                                      fromVideo ? info.rateDen : paths.rateDen,
                                      fromVideo && info.hasAudio ? paths.input : "");
          !e.empty())
        return e;
      writing = true;
    }
    std::string e = writer.WriteFrame(rendered);
    return e.empty() ? e : FrameText(frame) + e;
  };
  auto one = [&](Image& source, int64_t frame) -> std::string {
    Image rendered;
    if (std::string e = renderer.Render(source, frame, rendered); !e.empty()) return e;
    if (std::string e = emit(frame, rendered); !e.empty()) return e;
    if (progress) progress->Advance();
    return {};
  };

  if (inKind == PathKind::Video) {
    int64_t frame = 0;
    for (;; ++frame) {
      Image source;
      bool atEnd = false;
      if (std::string e = reader.ReadFrame(source, atEnd); !e.empty()) return e;
      if (atEnd) break;
      if (std::string e = one(source, frame); !e.empty()) return e;
    }
    if (frame == 0) return paths.input + ": the video holds no frames";
  } else {
    for (int64_t frame : frames) {
      Image source;
      if (inKind == PathKind::Sequence) {
        if (std::string e = ReadImage(inPattern.PathOf(frame), source); !e.empty()) return e;
      }
      if (std::string e = one(inKind == PathKind::Sequence ? source : still, frame); !e.empty())
        return e;
    }
  }
  if (writing) return writer.Finish();
  return {};
}

}  // namespace kvhost::tool
