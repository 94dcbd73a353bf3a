// The web preview's side of the engine: one Session shared by every request, its controls as
// JSON, value changes through the host flow, frames rendered at full or reduced resolution and
// encoded as PNG, and the equivalent `kvhost render` command line. One mutex serialises all use
// of the Session. Knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvhost/engine/session.h"

namespace kvhost::serve {

struct EncodedFrame {
  std::vector<unsigned char> png;
  int32_t width = 0;  // rendered pixels
  int32_t height = 0;
  int32_t originX = 0;  // the input's top-left inside the output, rendered pixels
  int32_t originY = 0;
  int32_t scale = 1;  // rendered at 1/scale
};

class Preview {
 public:
  explicit Preview(int32_t threads = 0);  // threads of the host's pixel pass; 0: all cores
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // Loads, starts and defines the plug-in's controls. Empty on success, else one line.
  std::string Start(const std::string& pluginPath);
  // `name` is what the page shows; `commandPath` what the command line reads (default: name).
  // The points go back to their defaults on the new picture, as kvhost render would place them.
  void SetImage(engine::Frame image, std::string name, std::string commandPath = {});

  // {plugin, image: {name, width, height}, controls: [...], faults: [...]}.
  std::string StateJson();
  // A value as the user typed it, validated exactly as --set validates it. Empty or the error.
  std::string Set(const std::string& name, const std::string& value);
  // Renders at 1/scale (1, 2, 4 or 8) exactly as `kvhost render --downsample 1/scale` would;
  // `before` gives the input alone. Empty or the error.
  std::string Render(int32_t scale, bool before, EncodedFrame& out);
  // `kvhost render PLUGIN -i IMAGE -o out.png ...` with the arguments of the session's setup.
  std::string CommandLine();

 private:
  const engine::Frame& SourceAt(int32_t scale);
  std::string StateJsonLocked();

  std::mutex mutex_;
  engine::Session session_;
  std::string pluginPath_;
  std::string imageName_;
  std::string imagePath_;
  engine::Frame source_;
  std::vector<std::pair<int32_t, engine::Frame>> reduced_;  // by scale, made on first use
};

// Shell-quotes one word for a POSIX shell, leaving plain words as they are.
std::string ShellWord(const std::string& word);

}  // namespace kvhost::serve
