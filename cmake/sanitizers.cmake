# Sanitizer builds (presets asan, tsan, fuzz): a report ends the process, so no finding can
# scroll past as a warning; -O1 keeps the instrumented suite quick without hiding frames.
if(VIZOREL_SANITIZE)
  add_compile_options(-fno-sanitize-recover=all -O1)
endif()

# vizorel_unoptimised_tests(): in a sanitizer build, every target made of the test folder's
# sources alone is compiled at -O0. Their time goes to the code they call, which keeps -O1, and
# optimising the tests' own heavily templated files under instrumentation cost half the build.
# Called last by the root CMakeLists.txt, so that it sees the targets of every folder.
function(vizorel_unoptimised_tests)
  if(NOT VIZOREL_SANITIZE)
    return()
  endif()
  _vizorel_unoptimised_tests_in(${CMAKE_SOURCE_DIR})
endfunction()

function(_vizorel_unoptimised_tests_in directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(home ${target} SOURCE_DIR)
    set(all_tests TRUE)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${home} OUTPUT_VARIABLE path)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
      if(NOT relative MATCHES "^tests/")
        set(all_tests FALSE)
      endif()
    endforeach()
    if(all_tests)
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    _vizorel_unoptimised_tests_in(${child})
  endforeach()
endfunction()
