// The page's files, compiled into kvhost from kvhost/serve/assets (and the demo picture), so
// that no request is ever answered from the file system.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvhost::serve {

struct EmbeddedAsset {
  std::string_view name;  // "index.html", "app.js", "demo.png"
  std::string_view contentType;
  const unsigned char* data;
  size_t size;
};

// Null when there is no such asset; `name` is compared as a whole, never resolved as a path.
const EmbeddedAsset* FindAsset(std::string_view name);

}  // namespace kvhost::serve
