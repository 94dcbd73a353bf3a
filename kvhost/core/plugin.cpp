// Plug-in loading through the operating system's loader. Explains a refusal from the file's
// headers before asking the loader, so each failure gets its own line.
//
// One file from the first look to the last: the path is made absolute, the file opened once
// and its bytes read from that descriptor (headers, registration record); then the loader gets
// the absolute path, and what it mapped is compared with those bytes. On Linux every read-only
// segment of the loaded object must equal its bytes in the file (a replaced file, or an older
// library still loaded under the same name, differs there); on Windows the file stays open
// without write or delete sharing until the loader is done, and the loaded image's headers must
// equal the file's. The loader is given the path rather than the open descriptor (through
// /proc/self/fd) so that a library finds its own dependencies beside itself ($ORIGIN).
#include "kvhost/core/plugin.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kvhost/core/binary_format.h"
#include "kvhost/core/command_watch.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kvhost {
namespace {

#if defined(_WIN32)
constexpr BinaryFormat NativeFormat = BinaryFormat::Pe;
constexpr const char* NativeName = "a Windows DLL";
#else
constexpr BinaryFormat NativeFormat = BinaryFormat::Elf;
constexpr const char* NativeName = "an ELF shared object";
#endif

constexpr uint64_t MaxLibrarySize = uint64_t{1} << 31;

// "" when the headers make it a library this build can load, else the reason.
std::string CheckHeaders(const std::vector<uint8_t>& bytes) {
  const BinaryInfo info = InspectBinary(bytes);
  if (info.format == BinaryFormat::Unknown) return "not a library (neither ELF nor PE)";
  if (!info.x86_64) return "wrong architecture: " + info.architecture + ", need x86-64";
  if (info.format != NativeFormat)
    return std::string("wrong format: ") +
           (info.format == BinaryFormat::Pe ? "a Windows DLL" : "an ELF shared object") +
           ", this kvhost loads " + NativeName;
  if (!info.library) return "not a library (an executable program)";
  return {};
}

#if defined(_WIN32)

class OpenFile {
 public:
  ~OpenFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  // Opens for reading and keeps anyone from writing, renaming or deleting the file while open.
  std::string Open(const std::wstring& path) {
    handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "no such file";
      if (e == ERROR_SHARING_VIOLATION) return "another program has it open for writing";
      return "cannot be opened (error " + std::to_string(e) + ")";
    }
    if (::GetFileType(handle_) != FILE_TYPE_DISK) return "not a regular file";
    return {};
  }
  std::string Read(std::vector<uint8_t>* bytes) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) return "cannot tell its size";
    if (static_cast<uint64_t>(size.QuadPart) > MaxLibrarySize) return "file too large";
    bytes->resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes->size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1u << 30));
      if (!::ReadFile(handle_, bytes->data() + done, want, &got, nullptr) || got == 0)
        return "read failed";
      done += got;
    }
    return {};
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The loaded image's file header and section table against the file's. The loader rewrites
// the image base in the optional header, so that part is left out.
bool SameImage(HMODULE module, const std::vector<uint8_t>& file) {
  uint32_t peAt = 0, headersSize = 0;
  uint16_t sections = 0, optionalSize = 0;
  if (!ReadU32(file, 0x3C, &peAt) || !ReadU16(file, uint64_t{peAt} + 6, &sections) ||
      !ReadU16(file, uint64_t{peAt} + 20, &optionalSize) ||
      !ReadU32(file, uint64_t{peAt} + 24 + 60, &headersSize))
    return false;
  const auto* image = reinterpret_cast<const uint8_t*>(module);
  const uint64_t coff = uint64_t{peAt} + 4;
  const uint64_t table = coff + 20 + optionalSize;
  const uint64_t tableSize = 40ull * sections;
  // Both lie in the headers, which the loader maps as they are in the file.
  if (table + tableSize > file.size() || table + tableSize > headersSize) return false;
  return std::memcmp(image + coff, file.data() + coff, 20) == 0 &&
         std::memcmp(image + table, file.data() + table, tableSize) == 0;
}

#else

class OpenFile {
 public:
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Non-blocking, so that a FIFO put in the file's place since it was looked at cannot hang.
  std::string Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<uint64_t>(st.st_size) > MaxLibrarySize) return "file too large";
    size_ = static_cast<size_t>(st.st_size);
    return {};
  }
  std::string Read(std::vector<uint8_t>* bytes) {
    bytes->resize(size_);
    size_t done = 0;
    while (done < size_) {
      const ssize_t got =
          ::pread(fd_, bytes->data() + done, size_ - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return "read failed";
      done += static_cast<size_t>(got);
    }
    return {};
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
};

// A plain loop rather than memcmp, unseen by AddressSanitizer: in an instrumented library the
// gaps between its globals are poisoned, and these bytes are compared, never used.
__attribute__((no_sanitize_address)) bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t differ = 0;
  for (size_t i = 0; i < n; ++i) differ |= static_cast<uint8_t>(a[i] ^ b[i]);
  return differ == 0;
}

struct SegmentCheck {
  const link_map* map;
  const std::vector<uint8_t>* file;
  bool found = false;
  bool same = true;
};

// Every segment the loader mapped without write access holds the file's bytes unchanged.
int CompareSegments(dl_phdr_info* info, size_t, void* data) {
  auto* check = static_cast<SegmentCheck*>(data);
  if (info->dlpi_addr != check->map->l_addr || info->dlpi_name == nullptr ||
      std::strcmp(info->dlpi_name, check->map->l_name) != 0)
    return 0;
  check->found = true;
  const std::vector<uint8_t>& file = *check->file;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_W) != 0) continue;
    if (p.p_offset > file.size() || file.size() - p.p_offset < p.p_filesz ||
        !SameBytes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr),
                   file.data() + p.p_offset, p.p_filesz)) {
      check->same = false;
      break;
    }
  }
  return 1;
}

bool SameObject(void* handle, const std::vector<uint8_t>& file) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  SegmentCheck check{map, &file};
  ::dl_iterate_phdr(CompareSegments, &check);
  return check.found && check.same;
}

#endif

}  // namespace

std::string AbsolutePluginPath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  return absolute.string();
}

namespace {

// One library loaded (and checked against the file read) or unloaded at a time in the process.
// Sessions on different threads may start at once; the loader takes them one at a time anyway,
// but under a lock of its own that the thread sanitizer cannot see, so the check reading what
// another thread's load wrote would look like a race. Never destroyed: a library may be
// unloaded while the process exits.
std::mutex& LoaderLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

std::unique_ptr<Plugin> Plugin::Open(const std::string& path, std::string* error) {
  const std::string absolute = AbsolutePluginPath(path);
  if (absolute.empty()) {
    *error = path + ": no such file";
    return nullptr;
  }
  if (std::string e = CheckRegularFile(absolute); !e.empty()) {
    // The line names the file as the user did.
    *error = path + e.substr(absolute.size());
    return nullptr;
  }
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return nullptr;
  };
  OpenFile file;
  std::vector<uint8_t> bytes;
#if defined(_WIN32)
  const std::wstring widePath = std::filesystem::path(absolute).wstring();
  if (std::string e = file.Open(widePath); !e.empty()) return fail(e);
#else
  if (std::string e = file.Open(absolute); !e.empty()) return fail(e);
#endif
  if (std::string e = file.Read(&bytes); !e.empty()) return fail(e);
  if (std::string e = CheckHeaders(bytes); !e.empty()) return fail(e);

  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->path_ = path;
  std::vector<uint8_t> record;
  std::string e = FindRegistrationBytes(bytes, &record);
  if (e.empty()) e = DecodeRegistration(record, &plugin->record_);
  if (!e.empty()) plugin->recordError_ = path + ": " + e;

  // Declared after `plugin`, so that a failure unloads the library after letting go.
  const std::lock_guard<std::mutex> loader(LoaderLock());
#if defined(_WIN32)
  // With an absolute path, the search for the library's own dependencies starts beside it.
  HMODULE module = nullptr;
  {
    const RunningCommand loading(0, PluginStage::Loading);
    module = ::LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (module == nullptr)
    return fail("the loader refused it (error " + std::to_string(::GetLastError()) + ")");
  plugin->library_ = module;
  if (!SameImage(module, bytes))
    return fail("the library loaded under this name is not the file read (replaced meanwhile?)");
  FARPROC symbol = ::GetProcAddress(module, "FilterMain");
  plugin->entry_ = reinterpret_cast<kv::FilterMainFn>(reinterpret_cast<void*>(symbol));
#else
  void* handle = nullptr;
  {
    const RunningCommand loading(0, PluginStage::Loading);
    handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("the loader refused it: ") + (why ? why : "unknown reason"));
  }
  plugin->library_ = handle;
  if (!SameObject(handle, bytes))
    return fail("the library loaded under this name is not the file read (replaced meanwhile?)");
  plugin->entry_ = reinterpret_cast<kv::FilterMainFn>(::dlsym(handle, "FilterMain"));
#endif
  if (plugin->entry_ == nullptr) return fail("no FilterMain export");
  return plugin;
}

Plugin::~Plugin() {
  if (library_ == nullptr) return;
  const std::lock_guard<std::mutex> loader(LoaderLock());
  const RunningCommand unloading(0, PluginStage::Unloading);
#if defined(_WIN32)
  ::FreeLibrary(static_cast<HMODULE>(library_));
#else
  ::dlclose(library_);
#endif
}

}  // namespace kvhost
