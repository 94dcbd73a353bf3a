# Reliability checks that are not part of the main suite's executable: the scatter generator's
# whole period (its own labelled test, runnable alone with `ctest -L period`), short
# `kvhost validate` runs on the built library (under wine in the cross build), and the
# libFuzzer targets of fuzz/ when VIZOREL_FUZZ is on (a clang build, preset `fuzz`).
option(VIZOREL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(VIZOREL_VALIDATE_SEED 1 CACHE STRING "Seed of the kvhost validate runs in the test suite")

if(BUILD_TESTING AND NOT VIZOREL_FUZZ)
  # The generator's source is compiled in so the two billion steps inline.
  add_executable(scatter_period_test tests/effect/kernels/scatter_period_test.cpp kernels/scatter.cpp)
  target_include_directories(scatter_period_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(scatter_period_test PRIVATE -O2)
  target_link_libraries(scatter_period_test PRIVATE GTest::gtest_main)
  add_test(NAME scatter_full_period COMMAND scatter_period_test)
  # COST, here and on the other long tests: ctest starts the costliest first, so that on a fresh
  # clone (no timings of an earlier run yet) the longest tests do not start last.
  set_tests_properties(scatter_full_period PROPERTIES LABELS period TIMEOUT 600 COST 30)

  add_test(NAME kvhost_validate COMMAND kvhost validate $<TARGET_FILE:Vizorel>
    --seed ${VIZOREL_VALIDATE_SEED} --iterations 300)
  set_tests_properties(kvhost_validate PROPERTIES
    LABELS validate TIMEOUT 900 COST 30 PASS_REGULAR_EXPRESSION "\nno faults\r?\n"
    FAIL_REGULAR_EXPRESSION "FAULT")
  add_test(NAME kvhost_validate_refuses_a_non_plugin COMMAND kvhost validate
    ${CMAKE_SOURCE_DIR}/README.md)
  set_tests_properties(kvhost_validate_refuses_a_non_plugin PROPERTIES WILL_FAIL TRUE)

  # Plug-ins made of the built effect with one mistake planted around it, carrying the effect's
  # registration record, so that kvhost holds them to the effect's own facts.
  function(vizorel_effect_fixture name)
    add_library(${name}_fixture MODULE tests/fixtures/${name}.cpp)
    target_include_directories(${name}_fixture PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${name}_fixture PRIVATE
      VIZOREL_PLUGIN_PATH="$<TARGET_FILE:Vizorel>")
    set_target_properties(${name}_fixture PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".kvx"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
    add_dependencies(${name}_fixture Vizorel)
    # Its mistakes happen as in a plug-in built elsewhere, not as a sanitizer's report.
    if(VIZOREL_SANITIZE)
      target_compile_options(${name}_fixture PRIVATE -fno-sanitize=all)
    endif()
    if(WIN32)
      target_sources(${name}_fixture PRIVATE tests/fixtures/registration.rc)
      target_include_directories(${name}_fixture PRIVATE ${CMAKE_BINARY_DIR}/resources)
      add_dependencies(${name}_fixture vizorel_registration)
    else()
      target_sources(${name}_fixture PRIVATE entry/registration_section.cpp)
      target_link_libraries(${name}_fixture PRIVATE vizorel_entry ${CMAKE_DL_LIBS})
    endif()
  endfunction()
  if(WIN32)
    set_source_files_properties(tests/fixtures/registration.rc PROPERTIES
      OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/resources/registration.bin)
  endif()
  vizorel_effect_fixture(unreleased_buffer)
  vizorel_effect_fixture(misbehaving)

  # The effect with its temporary buffer never given back: the sweep alone must report it.
  add_test(NAME kvhost_validate_finds_an_unreleased_buffer COMMAND kvhost validate
    $<TARGET_FILE:unreleased_buffer_fixture> --iterations 0)
  set_tests_properties(kvhost_validate_finds_an_unreleased_buffer PROPERTIES LABELS validate
    PASS_REGULAR_EXPRESSION "FAULT: sweep Blend [^\n]*: a temporary buffer was not released")

  # kvhost_expect(NAME STATUS REGEX ARGS...): `kvhost ARGS...` must end with STATUS (0 or fail)
  # and print something matching REGEX.
  function(kvhost_expect name status regex)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DSTATUS=${status} "-DEXPECT=${regex}"
      -P ${CMAKE_SOURCE_DIR}/cmake/expect_run.cmake --
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kvhost> ${ARGN})
  endfunction()

  # The plug-in named is the file that runs, never one the loader's search finds by its name:
  # fixtures/elsewhere holds another Vizorel.kvx (the misbehaving fixture, set to crash while
  # defining its controls). It is on the search path while kvhost runs beside the real one, and
  # the other way round; the crash line shows which of the two ran.
  set(_elsewhere ${CMAKE_BINARY_DIR}/fixtures/elsewhere)
  add_custom_command(TARGET misbehaving_fixture POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_elsewhere}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:misbehaving_fixture> ${_elsewhere}/Vizorel.kvx)
  set(_crash_while_defining "KVHOST_FIXTURE_FAULT=crash;KVHOST_FIXTURE_COMMAND=4")
  kvhost_expect(kvhost_loads_the_plugin_beside_it 0 "match name +QORT Vizorel" info Vizorel.kvx)
  set_tests_properties(kvhost_loads_the_plugin_beside_it PROPERTIES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "LD_LIBRARY_PATH=${_elsewhere};${_crash_while_defining}")
  kvhost_expect(kvhost_loads_the_plugin_named_not_one_on_the_search_path fail
    "kvhost: Vizorel.kvx crashed [^\n]* during CmdDefineParams" info Vizorel.kvx)
  set_tests_properties(kvhost_loads_the_plugin_named_not_one_on_the_search_path PROPERTIES
    WORKING_DIRECTORY ${_elsewhere}
    ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR};${_crash_while_defining}")

  # A plug-in that misbehaves at one command (tests/fixtures/misbehaving.cpp) is reported: by
  # validate as a fault naming its case and seed, by the other subcommands in one line naming
  # the command; every case exits non-zero.
  # kvhost_misbehaving(NAME FAULT COMMAND REGEX SUBCOMMAND ARGS...): kvhost SUBCOMMAND on the
  # fixture, set to FAULT at COMMAND, with ARGS after the plug-in.
  function(kvhost_misbehaving name fault command regex subcommand)
    kvhost_expect(kvhost_${name} fail "${regex}" ${subcommand}
      $<TARGET_FILE:misbehaving_fixture> ${ARGN})
    # Under a sanitizer the fault must still end the process the way it would elsewhere.
    set_tests_properties(kvhost_${name} PROPERTIES LABELS validate
      ENVIRONMENT "KVHOST_FIXTURE_FAULT=${fault};KVHOST_FIXTURE_COMMAND=${command}"
      ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=string_append::handle_segv=0;TSAN_OPTIONS=string_append::handle_segv=0")
  endfunction()
  set(_crashed "crashed \\((SIGSEGV|exception 0xC0000005 \\(access violation\\))\\)")
  set(_seed "[^\n]*\\(seed 1\\)\r?\n")
  kvhost_misbehaving(validate_reports_an_overrun overrun 11
    "FAULT: sweep [^\n]*host: command 11: a write past the end of HostOutput" validate
    --iterations 0)
  kvhost_misbehaving(validate_reports_an_exit exit 11
    "FAULT: the plug-in ended the process \\(exit status 0\\) during CmdRender: sweep ${_seed}"
    validate --iterations 0)
  kvhost_misbehaving(validate_reports_a_hang hang 11
    "FAULT: the plug-in did not return within 0.5 s \\(--deadline\\) during CmdRender: sweep ${_seed}"
    validate --iterations 0 --deadline 0.5)
  kvhost_misbehaving(validate_reports_a_crash crash 11
    "FAULT: the plug-in ${_crashed} during CmdRender: sweep ${_seed}" validate --iterations 0)
  kvhost_misbehaving(validate_reports_an_abort abort 11
    "FAULT: the plug-in (crashed \\(SIGABRT\\)|ended the process \\(exit status 3\\)) during CmdRender: sweep ${_seed}"
    validate --iterations 0)
  kvhost_misbehaving(validate_reports_a_hang_while_loading hang load
    "FAULT: the plug-in did not return within 0.5 s \\(--deadline\\) while loading the library: reading what the plug-in says ${_seed}"
    validate --deadline 0.5)
  kvhost_misbehaving(validate_reports_a_crash_while_reading_the_plugin crash 4
    "FAULT: the plug-in ${_crashed} during CmdDefineParams: reading what the plug-in says ${_seed}"
    validate)
  kvhost_misbehaving(validate_in_process_names_the_case_of_a_crash crash 11
    "kvhost validate: FAULT: the plug-in ${_crashed} during CmdRender: sweep [^\n]*\n"
    validate --iterations 0 --in-process)
  kvhost_misbehaving(info_names_the_command_of_a_crash crash 4
    "kvhost: [^\n]*misbehaving.kvx ${_crashed} during CmdDefineParams\r?\n" info)
  kvhost_misbehaving(about_names_the_command_of_an_abort abort 0
    "kvhost: [^\n]*misbehaving.kvx crashed \\((SIGABRT|abort)\\) during CmdAbout\r?\n" about)
  if(NOT WIN32)
    set(_demo ${CMAKE_SOURCE_DIR}/kvhost/assets/demo.png)
    kvhost_misbehaving(render_names_the_command_of_a_crash crash 11
      "kvhost: [^\n]*misbehaving.kvx crashed \\(SIGSEGV\\) during CmdRender\n" render
      --input ${_demo} --output ${CMAKE_BINARY_DIR}/fixtures/crashed.png --quiet)
    kvhost_misbehaving(render_reports_an_overrun overrun 11
      "warning: plug-in misbehaved: command 11: a write past the end of HostOutput" render
      --input ${_demo} --output ${CMAKE_BINARY_DIR}/fixtures/overrun.png --quiet)
  endif()
endif()

if(VIZOREL_FUZZ)
  add_subdirectory(fuzz)
endif()
