// What a path names for every reader and writer of frames: a still, a numbered sequence or a
// video, told apart by the name alone before anything is opened. The one classifier; the
// readers and writers decide what each kind means for them.
#pragma once

#include <string>

namespace kvhost::media {

enum class MediaKind { Still, Sequence, Video };

// A video by its extension, a sequence by its frame field, else a still.
MediaKind MediaKindOf(const std::string& path);
const char* MediaKindName(MediaKind kind);  // "still", "sequence", "video"

}  // namespace kvhost::media
