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
endif()

if(VIZOREL_FUZZ)
  add_subdirectory(fuzz)
endif()
