# Compiles discarded_results.cpp with COMPILER against the public headers
# alone: every result used must compile, and each of its calls with the
# result thrown away must be refused as such.
set(flags -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}/include)
set(file ${CMAKE_CURRENT_LIST_DIR}/discarded_results.cpp)
execute_process(COMMAND ${COMPILER} ${flags} -DDISCARD=0 ${file}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "every result used, yet it does not compile:\n${err}")
endif()
foreach(n RANGE 1 13)
  execute_process(COMMAND ${COMPILER} ${flags} -DDISCARD=${n} ${file}
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "nodiscard")
    message(FATAL_ERROR "call ${n} of discarded_results.cpp discards its result unnoticed:\n${err}")
  endif()
endforeach()
