// kvhost serve: the live preview in the browser. Starts the plug-in, opens the clip (a still, a
// numbered sequence or a video; else the bundled demo picture) and the folders the page may use,
// and serves the page until interrupted.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kvhost/cli/subcommands.h"
#include "kvhost/serve/embedded_assets.h"
#include "kvhost/serve/server.h"
#include "kvhost/serve/tracking.h"

namespace kvhost::cli {
namespace {

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

}  // namespace

std::function<int()> SetupServe(CLI::App& command) {
  struct Options {
    std::string plugin;
    std::string image;
    std::string media;
    std::string outputDir;
    int port = 8177;
    std::string address = "127.0.0.1";
    int threads = 0;
    int cacheMb = 1024;
    std::vector<std::string> allowHosts;
  };
  auto options = std::make_shared<Options>();
  command.add_option("PLUGIN", options->plugin, "the plug-in library (Vizorel.kvx)")
      ->required()
      ->check(CheckPluginFile);
  command
      .add_option("-i,--input", options->image,
                  "the clip to show: a still (photo.png), a numbered sequence "
                  "(shots/frame.%04d.png) or a video (clip.mp4); default: the demo picture")
      ->type_name("IN");
  command
      .add_option("--media", options->media,
                  "a folder the page may open clips from (nothing outside it is ever read)")
      ->type_name("DIR");
  command
      .add_option("--output-dir", options->outputDir,
                  "the folder the page renders files into (without it, rendering to a file is "
                  "refused)")
      ->type_name("DIR");
  command
      .add_option("--cache-mb", options->cacheMb,
                  "memory for a clip's decoded frames, in MB (half for scrubbing; default 1024)")
      ->check(CLI::Range(16, 1 << 20));
  command
      .add_option("--port", options->port, "the port to listen on (default 8177; 0: any free port)")
      ->check(CLI::Range(0, 65535));
  command.add_option("--host", options->address,
                     "the address to listen on (default 127.0.0.1); anything but loopback opens "
                     "the preview to others");
  command
      .add_option("--allow-host", options->allowHosts,
                  "off loopback, one more name the page may be reached by (a DNS name of this "
                  "machine, a proxy's); the address listened on and the host name always are")
      ->type_name("NAME");
  command
      .add_option("--threads", options->threads, "threads of the pixel pass (default 0: all cores)")
      ->check(CLI::Range(0, 256));
  return [options]() {
    // Signals are taken by this thread alone, so they are blocked before any other thread
    // starts (the image library's, the pixel pass's, the server's): each inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    serve::ServerFolders folders;
    if (!options->media.empty())
      if (std::string e = folders.media.Open(options->media); !e.empty()) return Fail(e);
    if (!options->outputDir.empty())
      if (std::string e = folders.output.Open(options->outputDir); !e.empty()) return Fail(e);

    serve::Preview preview(options->threads, static_cast<size_t>(options->cacheMb) << 20);
    if (std::string e = preview.Start(Absolute(options->plugin)); !e.empty()) return Fail(e);
    if (!options->image.empty()) {
      // The page shows the name as given; Copy command gets a path that works from anywhere.
      const std::string path = Absolute(options->image);
      if (std::string e = preview.OpenClip(path, options->image, path); !e.empty()) return Fail(e);
    } else {
      media::Image image;
      const serve::EmbeddedAsset* demo = serve::FindAsset("demo.png");
      if (demo == nullptr) return Fail("this kvhost was built without the demo picture; use -i");
      const std::string_view bytes(reinterpret_cast<const char*>(demo->data), demo->size);
      if (std::string e = serve::DecodeImage(bytes, {}, image); !e.empty())
        return Fail("demo picture: " + e);
      const bool onDisk = std::filesystem::is_regular_file(KVHOST_DEMO_PATH);
      preview.SetImage(std::move(image), "demo.png", onDisk ? KVHOST_DEMO_PATH : "PATH/TO/demo.png",
                       onDisk ? KVHOST_DEMO_PATH : "");
    }

    serve::PreviewServer server(preview, {}, std::move(folders), serve::TrackWithTheTracker);
    for (const std::string& name : options->allowHosts) server.AllowHost(name);
    if (std::string e = server.Bind(options->address, options->port); !e.empty()) return Fail(e);
    if (!server.OnLoopback())
      Warn("listening on " + options->address + ": anyone who can reach it can use the preview");
    const std::string shown = options->address.find(':') != std::string::npos
                                  ? "[" + options->address + "]"
                                  : options->address;
    std::printf("kvhost serve: open http://%s:%d/  (Ctrl-C stops)\n", shown.c_str(), server.Port());
    std::fflush(stdout);

    std::thread serving([&] { server.Run(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // The connections close at once; a frame being rendered cannot be cut short, so if one
    // still runs 0.7 s after the signal, the process ends without waiting for it, its
    // uploads removed first.
    std::thread([temporary = server.TemporaryFolders()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      std::fputs("kvhost serve: stopped while a frame was being rendered\n", stderr);
      for (const std::string& folder : temporary) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
      std::_Exit(0);
    }).detach();
    server.Stop();
    serving.join();
    return 0;
  };
}

}  // namespace kvhost::cli
