# Every compile unit in the object files OBJECTS (separated by |) names a
# source file that exists, so a debugger finds the sources. Only macros may be
# remapped (-fmacro-prefix-map); -ffile-prefix-map would leave relative names.
# Object files, not archives: readelf misreads clang's indexed strings in all
# but the first member of an archive.
#   cmake "-DOBJECTS=a.o|b.o" -P check-debug-paths.cmake
set(units 0)
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object IN LISTS objects)
  execute_process(COMMAND readelf --debug-dump=info --dwarf-depth=1 ${object}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${object}")
  endif()
  # One list element per compile unit, then per attribute line.
  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "Compilation Unit @" ";" cus "${dump}")
  list(POP_FRONT cus)
  foreach(cu IN LISTS cus)
    set(name "")
    set(dir "")
    string(REGEX MATCH "DW_AT_name *: (\\([^)]*\\): )?([^\n]*)" _ "${cu}")
    set(name "${CMAKE_MATCH_2}")
    string(REGEX MATCH "DW_AT_comp_dir *: (\\([^)]*\\): )?([^\n]*)" _ "${cu}")
    set(dir "${CMAKE_MATCH_2}")
    if(name STREQUAL "")
      continue()
    endif()
    math(EXPR units "${units} + 1")
    if(IS_ABSOLUTE "${name}")
      set(path "${name}")
    else()
      set(path "${dir}/${name}")
    endif()
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(SEND_ERROR "${object}: debug information names '${path}' (comp_dir '${dir}', "
                         "name '${name}'), which is not an existing file")
    endif()
  endforeach()
endforeach()
if(units EQUAL 0)
  message(FATAL_ERROR "no debug information in ${OBJECTS}")
endif()
message(STATUS "${units} compile units, each naming an existing source file")
