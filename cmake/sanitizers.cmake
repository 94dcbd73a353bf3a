# Sanitizer builds (presets asan, tsan, fuzz): a report ends the process, so no finding can
# scroll past as a warning; -O1 keeps the instrumented suite quick without hiding frames.
if(VIZOREL_SANITIZE)
  add_compile_options(-fno-sanitize-recover=all -O1)
endif()
