// The extension is asked first: a video's name may hold a % that is no frame field.
#include "kvhost/media/media_kind.h"

#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

MediaKind MediaKindOf(const std::string& path) {
  if (IsVideoPath(path)) return MediaKind::Video;
  if (IsFramePattern(path)) return MediaKind::Sequence;
  return MediaKind::Still;
}

const char* MediaKindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::Still: return "still";
    case MediaKind::Sequence: return "sequence";
    case MediaKind::Video: return "video";
  }
  return "still";
}

}  // namespace kvhost::media
