# Runs one command and checks how it ended, for the tests where both the exit status and the
# words matter (a fault that is printed but exits 0 passes a CI that runs it):
#   cmake -DSTATUS=N|fail -DEXPECT=REGEX [-DREJECT=REGEX] -P expect_run.cmake -- COMMAND ARGS...
# N: that exit status; fail: any non-zero status or a death by a signal. EXPECT and REJECT are matched against
# stdout and stderr together. The command runs in the current directory with the environment
# the test gives it.
set(command)
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "expect_run: no command after --")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
string(REPLACE ";" " " shown "${command}")

if(STATUS MATCHES "^[0-9]+$")
  if(NOT result STREQUAL STATUS)
    message(FATAL_ERROR "expected status ${STATUS}, got '${result}' from: ${shown}\n${all}")
  endif()
elseif(STATUS STREQUAL "fail")
  if(result STREQUAL "0")
    message(FATAL_ERROR "expected a failure, got status 0 from: ${shown}\n${all}")
  endif()
else()
  message(FATAL_ERROR "expect_run: STATUS must be a number or fail, not '${STATUS}'")
endif()
if(DEFINED EXPECT AND NOT all MATCHES "${EXPECT}")
  message(FATAL_ERROR "output of ${shown} does not match '${EXPECT}':\n${all}")
endif()
if(DEFINED REJECT AND all MATCHES "${REJECT}")
  message(FATAL_ERROR "output of ${shown} matches '${REJECT}':\n${all}")
endif()
message(STATUS "${shown}: status ${result}\n${all}")
