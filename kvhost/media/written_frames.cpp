// Checks of frames already on disk: a header's size, a whole read-back, a video's count and size.
#include "kvhost/media/written_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kvhost/media/image_header.h"
#include "kvhost/media/image_io.h"
#include "kvhost/media/media_kind.h"
#include "kvhost/media/sequence.h"
#include "kvhost/media/video.h"

namespace kvhost::media {

namespace {

// Compares image and video files on disk with the size and frame count a render should have given
// them, and reports the first mismatch as one line of text, empty when there is none. Image
// headers are read through a small byte source that holds the file descriptor for one check and
// closes it afterwards. The size to expect is not stored: the size of the frame's input goes
// through the session's layout, and the result is compared with what the file declares, decodes to
// or is probed as.
class FileBytes : public ByteSource {
 public:
  explicit FileBytes(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // A failed seek returns -1, which the clamp turns into size 0 rather than a huge unsigned
    // number. The moved file offset does no harm, since ReadAt uses pread with its own offsets.
    if (fd_ >= 0) size_ = static_cast<uint64_t>(std::max<off_t>(::lseek(fd_, 0, SEEK_END), 0));
  }
  ~FileBytes() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  bool Opened() const { return fd_ >= 0; }
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void* into, size_t count) override {
    size_t got = 0;
    // One pread may return fewer bytes than asked, so the loop goes on from where it stopped. End
    // of file or an error ends it, and the caller sees a return value below count.
    while (got < count) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(into) + got, count - got,
                                static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

std::string SizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The header's declaration, and the file's length.
std::string Declared(const std::string& path, DeclaredSize& declared, uint64_t& bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return path + ": no such file";
  FileBytes file(path);
  if (!file.Opened()) return path + ": cannot be opened for reading";
  const auto format = FormatOf(file, std::filesystem::path(path).extension().string());
  if (!format) return path + ": not an image kvhost reads (" + ReadableFormats + ")";
  if (std::string e = ReadDeclaredSize(*format, file, declared); !e.empty()) return path + ": " + e;
  // Comes before any caller uses the size, as ImageFileSize narrows both sides to int32_t.
  if (std::string e = engine::CheckFrameSize(declared.width, declared.height); !e.empty())
    return path + ": declares " + e;
  bytes = file.Size();
  return {};
}

}  // namespace

std::string ImageFileSize(const std::string& path, int32_t& width, int32_t& height) {
  DeclaredSize declared;
  uint64_t bytes = 0;
  if (std::string e = Declared(path, declared, bytes); !e.empty()) return e;
  width = static_cast<int32_t>(declared.width);
  height = static_cast<int32_t>(declared.height);
  return {};
}

// Each function returned captures its values by copy, so it can outlive the clip. A video answers
// from its probed size whatever the number; a sequence opens the header of that number's own file,
// so its frames may differ in size.
InputSizeFn InputSizesOf(const Clip& clip) {
  if (clip.kind == MediaKind::Video)
    return [width = clip.width, height = clip.height](int64_t, int32_t& w, int32_t& h) {
      w = width;
      h = height;
      return std::string();
    };
  if (clip.kind == MediaKind::Sequence)
    return [pattern = clip.pattern](int64_t number, int32_t& width, int32_t& height) {
      return ImageFileSize(pattern.PathOf(number), width, height);
    };
  return [path = clip.path](int64_t, int32_t& width, int32_t& height) {
    return ImageFileSize(path, width, height);
  };
}

// Leaves width and height untouched on failure, since they are set only after both steps succeed.
std::string WrittenFrames::ExpectedSize(int64_t number, int32_t& width, int32_t& height) {
  int32_t inWidth = 0, inHeight = 0;
  if (std::string e = inputSize_(number, inWidth, inHeight); !e.empty()) return e;
  FrameLayout layout;
  if (std::string e = session_.PrepareLayout(number, inWidth, inHeight, layout); !e.empty())
    return "frame " + std::to_string(number) + ": " + e;
  width = layout.width;
  height = layout.height;
  return {};
}

std::string WrittenFrames::CheckImage(const std::string& path, int64_t number, Look look) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "no such file";
  int32_t width = 0, height = 0;
  if (std::string e = ExpectedSize(number, width, height); !e.empty()) return e;
  if (look == Look::Header) {
    DeclaredSize declared;
    uint64_t bytes = 0;
    if (std::string e = Declared(path, declared, bytes); !e.empty())
      return e.rfind(path + ": ", 0) == 0 ? e.substr(path.size() + 2) : e;
    if (declared.width != width || declared.height != height)
      return "is " + SizeText(declared.width, declared.height) + ", not " + SizeText(width, height);
    // The minimum is only a lower bound: a file that passes may still hold damaged pixels, which
    // the full read below is there to find.
    if (bytes < declared.minimumBytes)
      return "cut short: " + std::to_string(bytes) + " bytes cannot hold its pixels";
    return {};
  }
  Image image;
  if (std::string e = ReadImage(path, image); !e.empty()) {
    // The reader names the file first; the caller does too.
    return e.rfind(path + ": ", 0) == 0 ? e.substr(path.size() + 2) : e;
  }
  if (image.Width() != width || image.Height() != height)
    return "is " + SizeText(image.Width(), image.Height()) + ", not " + SizeText(width, height);
  return {};
}

// The size is worked out for frame `first` alone and stands for the whole video. It is compared
// before the count, so a file wrong in both reports its size.
std::string WrittenFrames::CheckVideo(const std::string& path, int64_t first, int64_t count) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "no such file";
  int32_t width = 0, height = 0;
  if (std::string e = ExpectedSize(first, width, height); !e.empty()) return e;
  VideoClip clip;
  if (std::string e = OpenVideoClip(path, clip); !e.empty()) return e;
  if (clip.info.width != width || clip.info.height != height)
    return "is " + SizeText(clip.info.width, clip.info.height) + ", not " + SizeText(width, height);
  const int64_t frames = clip.Count();
  if (frames != count)
    return "holds " + std::to_string(frames) + " frames, not " + std::to_string(count);
  return {};
}

}  // namespace kvhost::media
