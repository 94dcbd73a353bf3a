// The media and output folders on a real file system: every name the page may send, the links
// that lead out, what the listing shows, and the names files are written under.
#include "kvhost/serve/folders.h"

#include <filesystem>
#include <fstream>

#include "tests/scratch_dir.h"

namespace kvhost::serve {
namespace {

namespace fs = std::filesystem;

// Checks which names the folder classes accept, list and write, against a small tree of real files
// and symbolic links. The Folders fixture builds that tree in a scratch directory and opens a
// MediaFolder and an OutputFolder on it. Most tests walk a table of names, each with a part of the
// expected message or the resulting name. UploadFolder is tested on its own, because its directory
// lasts only as long as the object.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files hold a single byte, since names, links and kinds are what count here. Both folders are
// opened after the tree is complete.
class Folders : public kvhost::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char* dir : {"media", "media/sub", "media/seq", "media/mixed", "outside", "out"})
      fs::create_directories(Path(dir));
    for (const char* file :
         {"media/clip.mp4", "media/sub/a.png", "media/seq/f.001.png", "media/seq/f.002.png",
          "media/mixed/g.001.png", "media/.hidden.png", "media/sub/.h.png", "media/notes.txt",
          "media/100%.png", "outside/secret.png", "out/old.mp4", "out/f.0001.png"})
      WriteBytes(file, "x");
    fs::create_symlink(Path("outside/secret.png"), Path("media/out-link.png"));
    // This link stays inside the media folder and so must resolve, unlike the others placed there.
    fs::create_symlink(Path("media/clip.mp4"), Path("media/in-link.mp4"));
    fs::create_symlink(Path("outside"), Path("media/dirlink"));
    // Takes the place of a sequence's second frame, so that the pattern leads out although its
    // first frame is an ordinary file.
    fs::create_symlink(Path("outside/secret.png"), Path("media/mixed/g.002.png"));
    fs::create_symlink(Path("outside/secret.png"), Path("out/link.png"));
    // A directory with a picture's name, for the check that only files may be replaced.
    fs::create_directories(Path("out/dir.png"));
    ASSERT_EQ(media_.Open(Path("media")), "");
    ASSERT_EQ(output_.Open(Path("out")), "");
  }
  MediaFolder media_;
  OutputFolder output_;
};

TEST_F(Folders, OnlyNamesOfFilesInsideTheMediaFolderResolve) {
  struct Case {
    std::string name;
    std::string error;  // a part of the message; empty: resolves
  };
  const std::vector<Case> cases = {
      {"clip.mp4", ""},
      {"sub/a.png", ""},
      {"seq/f.%03d.png", ""},
      {"in-link.mp4", ""},
      {"../outside/secret.png", "not a name in the media folder"},
      {"sub/../../outside/secret.png", "not a name in the media folder"},
      {"./clip.mp4", "not a name in the media folder"},
      {Path("media/clip.mp4"), "names are relative to the media folder"},
      {".hidden.png", "not a name in the media folder"},
      {"sub/.h.png", "not a name in the media folder"},
      {"sub\\a.png", "not a name in the media folder"},
      {"sub//a.png", "not a name in the media folder"},
      {"out-link.png", "out-link.png: leads out of the media folder"},
      {"dirlink/secret.png", "leads out of the media folder"},
      {"mixed/g.%03d.png", "mixed/g.002.png: leads out of the media folder"},
      {"missing.png", "no such file in the media folder"},
      {"sub", "not a file"},
      {"", "no clip named"},
  };
  for (const Case& c : cases) {
    MediaClip clip;
    const std::string e = media_.Resolve(c.name, clip);
    if (c.error.empty()) {
      EXPECT_EQ(e, "") << c.name;
      // The shown name keeps the link as it was asked for, in-link.mp4 and not clip.mp4; only the
      // folder in front of it is canonical.
      EXPECT_EQ(clip.shown, (fs::canonical(Path("media")) / c.name).string()) << c.name;
      EXPECT_TRUE(clip.hold);
      // A pattern stands for several files, so there is no single one to read back.
      if (c.name.find('%') == std::string::npos) {
        EXPECT_EQ(ReadBytes("media/" + c.name), ReadFile(clip.path)) << c.name;
      }
    } else {
      EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
    }
  }
  // A folder that was never opened refuses even a good name and says which option would open it.
  MediaFolder closed;
  MediaClip clip;
  EXPECT_NE(closed.Resolve("clip.mp4", clip).find("start kvhost serve with --media DIR"),
            std::string::npos);
}

TEST_F(Folders, TheListingShowsClipsAndSequencesAndNothingElse) {
  std::vector<std::string> shown;
  // Name and kind are joined so that one comparison covers both, along with the order.
  for (const MediaEntry& e : media_.List()) shown.push_back(e.name + " " + e.kind);
  // No hidden files, no text, no link out, no folder reached through a link, no name that
  // would read as a frame field; the sequence whose second frame leads out is a single still.
  EXPECT_EQ(shown, (std::vector<std::string>{"clip.mp4 video", "in-link.mp4 video",
                                             "mixed/g.001.png still", "seq/f.%03d.png sequence",
                                             "sub/a.png still"}));
}

TEST_F(Folders, FilesAreWrittenUnderSafeNamesOfFormatsRenderWrites) {
  struct Case {
    std::string asked;
    std::string safe;  // empty: refused
  };
  // Only the part after the last slash or backslash is kept, and what is not allowed in it becomes
  // an underscore byte by byte: an accented letter of two UTF-8 bytes gives two. One frame field
  // survives, the percent sign of a second does not, and a video name may have none. The longest
  // name here, 118 + 4 = 122 characters, is refused.
  const std::vector<Case> cases = {
      {"out.mp4", "out.mp4"},
      {"../../x.png", "x.png"},
      {"/etc/passwd.png", "passwd.png"},
      {"dir\\name.mov", "name.mov"},
      {"a b$c;d.png", "a_b_c_d.png"},
      {".bashrc.png", "_bashrc.png"},
      {"frames.%04d.png", "frames.%04d.png"},
      {"f.####.exr", "f.####.exr"},
      {"two.%04d.%04d.png", "two.%04d._04d.png"},
      {"\xc3\xa9t\xc3\xa9.jpg", "__t__.jpg"},
      {"x.exe", ""},
      {"", ""},
      {"noext", ""},
      {".png", ""},
      {"v.%04d.mp4", ""},
      {std::string(118, 'a') + ".png", ""},
  };
  for (const Case& c : cases) {
    std::string safe;
    const std::string e = output_.SafeName(c.asked, safe);
    if (c.safe.empty())
      EXPECT_NE(e, "") << c.asked << " became " << safe;
    else
      EXPECT_EQ(e + safe, c.safe) << c.asked;
  }
  std::string safe;
  OutputFolder closed;
  EXPECT_NE(closed.SafeName("out.mp4", safe).find("start kvhost serve with --output-dir DIR"),
            std::string::npos);
}

TEST_F(Folders, WhatARenderWouldReplaceIsFoundAndWhatIsNotAFileIsRefused) {
  std::vector<std::string> existing;
  EXPECT_EQ(output_.Occupied("new.mp4", {}, existing), "");
  EXPECT_TRUE(existing.empty());
  EXPECT_EQ(output_.Occupied("old.mp4", {}, existing), "");
  EXPECT_EQ(existing, std::vector<std::string>{"old.mp4"});
  // Frames 0, 1 and 2 stand for f.0000.png to f.0002.png, and only the middle one exists. The
  // old.mp4 of the call before is gone from the list, so each call starts it afresh.
  EXPECT_EQ(output_.Occupied("f.%04d.png", {0, 1, 2}, existing), "");
  EXPECT_EQ(existing, std::vector<std::string>{"f.0001.png"});
  EXPECT_NE(output_.Occupied("link.png", {}, existing).find("other than a file"),
            std::string::npos);
  EXPECT_NE(output_.Occupied("dir.png", {}, existing).find("other than a file"), std::string::npos);
}

// The user's name gives at most its extension, in lower case; the rest is a counter.
TEST_F(Folders, UploadsAreKeptUnderOurOwnNamesAndOnlyTheLatest) {
  std::string first, second;
  std::string dir;
  {
    // The inner scope ends the object's life, so the last check can see that its directory went
    // with it. The path is copied out for that.
    UploadFolder uploads;
    ASSERT_EQ(uploads.Keep("bytes", "../my clip.MP4", first), "");
    EXPECT_EQ(fs::path(first).filename(), "upload-1.mp4");
    ASSERT_EQ(uploads.Keep("more", "picture", second), "");
    EXPECT_EQ(fs::path(second).filename(), "upload-2");
    dir = fs::path(first).parent_path().string();
    // Exactly the owner's three rights and none for group or others, 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    uploads.KeepOnly(second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kvhost::serve
