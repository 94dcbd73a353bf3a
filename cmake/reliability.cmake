# Reliability checks that are not part of the main suite's executable: the scatter generator's
# whole period (its own labelled test, runnable alone with `ctest -L period`), short
# `kvhost validate` runs on the built library (under wine in the cross build), and the
# libFuzzer targets of fuzz/ when VIZOREL_FUZZ is on (a clang build, preset `fuzz`).
option(VIZOREL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(VIZOREL_VALIDATE_SEED 1 CACHE STRING "Seed of the kvhost validate runs in the test suite")

if(BUILD_TESTING AND NOT VIZOREL_FUZZ)
  # The generator's source is compiled in so the two billion steps inline.
  add_executable(scatter_period_test tests/period/scatter_period_test.cpp kernels/scatter.cpp)
  target_include_directories(scatter_period_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(scatter_period_test PRIVATE -O2)
  target_link_libraries(scatter_period_test PRIVATE GTest::gtest_main)
  add_test(NAME scatter_full_period COMMAND scatter_period_test)
  set_tests_properties(scatter_full_period PROPERTIES LABELS period TIMEOUT 600)

  add_test(NAME kvhost_validate COMMAND kvhost validate $<TARGET_FILE:Vizorel>
    --seed ${VIZOREL_VALIDATE_SEED} --iterations 300)
  set_tests_properties(kvhost_validate PROPERTIES
    LABELS validate TIMEOUT 900 PASS_REGULAR_EXPRESSION "\nno faults\r?\n"
    FAIL_REGULAR_EXPRESSION "FAULT")
  add_test(NAME kvhost_validate_refuses_a_non_plugin COMMAND kvhost validate
    ${CMAKE_SOURCE_DIR}/README.md)
  set_tests_properties(kvhost_validate_refuses_a_non_plugin PROPERTIES WILL_FAIL TRUE)

  # The effect with its temporary buffer never given back: the sweep alone must report it.
  if(NOT WIN32)
    add_library(unreleased_buffer_fixture MODULE tests/fixtures/unreleased_buffer.cpp
      entry/registration_section.cpp)
    target_link_libraries(unreleased_buffer_fixture PRIVATE vizorel_entry)
    target_compile_definitions(unreleased_buffer_fixture PRIVATE
      VIZOREL_PLUGIN_PATH="$<TARGET_FILE:Vizorel>")
    target_link_libraries(unreleased_buffer_fixture PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(unreleased_buffer_fixture PROPERTIES PREFIX "" SUFFIX ".kvx"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
    add_dependencies(unreleased_buffer_fixture Vizorel)
    add_test(NAME kvhost_validate_finds_an_unreleased_buffer COMMAND kvhost validate
      $<TARGET_FILE:unreleased_buffer_fixture> --iterations 0)
    set_tests_properties(kvhost_validate_finds_an_unreleased_buffer PROPERTIES LABELS validate
      PASS_REGULAR_EXPRESSION "FAULT: sweep Blend [^\n]*: a temporary buffer was not released")
  endif()
endif()

if(VIZOREL_FUZZ)
  add_subdirectory(fuzz)
endif()
