// The one export macro: FilterMain is the only symbol the library shows.
#pragma once

#if defined(_WIN32)
#define VIZOREL_EXPORT __declspec(dllexport)
#else
#define VIZOREL_EXPORT __attribute__((visibility("default")))
#endif
