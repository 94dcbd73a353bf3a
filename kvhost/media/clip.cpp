// Opening a clip: the names first (no file opened), then one header or one probe.
#include "kvhost/media/clip.h"

#include "kvhost/media/image_io.h"

namespace kvhost::media {

// Resolves a path to a clip in two steps, so that names can be settled before an image header is
// read or a video probed. NameClip starts from a blank Clip and fills in the kind and, except for
// a video, the frame numbers; OpenNamedClip relies on these to add the size and a video's rate.
// The first error is returned at once and leaves the clip partly filled.
std::string NameClip(const std::string& path, const std::vector<int64_t>& frames, Clip& clip) {
  clip = Clip();
  clip.path = path;
  clip.kind = MediaKindOf(path);
  switch (clip.kind) {
    case MediaKind::Still: clip.numbers = {0}; return {};
    case MediaKind::Sequence:
      if (std::string e = clip.pattern.Parse(path); !e.empty()) return e;
      if (frames.empty()) return FindFrames(clip.pattern, clip.numbers);
      clip.numbers = frames;
      return CheckFramesExist(clip.pattern, clip.numbers);
    // numbers stays empty here; Count() takes a video's count from its probe.
    case MediaKind::Video: return {};
  }
  return {};
}

std::string OpenNamedClip(Clip& clip) {
  switch (clip.kind) {
    case MediaKind::Still: return ReadImageSize(clip.path, clip.width, clip.height);
    case MediaKind::Sequence:
      // Guards front() below, whose header gives the size for the whole sequence.
      if (clip.numbers.empty()) return "\"" + clip.pattern.Text() + "\": no frames";
      return ReadImageSize(clip.pattern.PathOf(clip.numbers.front()), clip.width, clip.height);
    case MediaKind::Video:
      if (std::string e = OpenVideoClip(clip.path, clip.video); !e.empty()) return e;
      clip.width = clip.video.info.width;
      clip.height = clip.video.info.height;
      clip.rateNum = clip.video.info.rateNum;
      clip.rateDen = clip.video.info.rateDen;
      return {};
  }
  return {};
}

std::string OpenClip(const std::string& path, Clip& clip, const std::vector<int64_t>& frames) {
  if (std::string e = NameClip(path, frames, clip); !e.empty()) return e;
  return OpenNamedClip(clip);
}

}  // namespace kvhost::media
