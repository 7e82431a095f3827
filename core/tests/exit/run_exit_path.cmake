# Runs `PROGRAM SITUATION` (under VALGRIND when it is given) and fails unless
# it exits 0 having printed both round trips: main's, then the one at the end.
if(DEFINED VALGRIND AND NOT VALGRIND)
  message("valgrind is not installed")
  return()
endif()
set(command ${PROGRAM} ${SITUATION})
if(VALGRIND)
  # Any error, and any block lost for good, fails the run; OpenSSL's algorithms
  # and the exiting thread's hash context stay reachable until the end.
  set(command ${VALGRIND} -q --error-exitcode=99 --leak-check=full
              --errors-for-leak-kinds=definite,possible --show-leak-kinds=definite,possible
              ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "main: sealed and restored\n${SITUATION}: sealed and restored\n")
if(NOT status STREQUAL "0" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${SITUATION}: exit status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
