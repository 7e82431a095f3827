# Every dependency is a Debian package; a missing one stops the configure step
# with one line that names the package to install. The library needs only
# OpenSSL; the rest is looked for only when what needs it is built.
function(tarvine_require found package)
  if(NOT ${found})
    message(FATAL_ERROR "missing dependency: apt-get install ${package}")
  endif()
endfunction()

find_package(OpenSSL 3 QUIET COMPONENTS Crypto)
tarvine_require(OpenSSL_FOUND libssl-dev)

if(TARVINE_BUILD_SEALAUDIT)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)

  # The test runner reads the terminfo database for its colours.
  set(CURSES_NEED_NCURSES TRUE)
  find_package(Curses QUIET)
  tarvine_require(CURSES_FOUND libncurses-dev)
  add_library(tarvine_terminfo INTERFACE)
  target_include_directories(tarvine_terminfo INTERFACE ${CURSES_INCLUDE_DIRS})
  target_link_libraries(tarvine_terminfo INTERFACE ${CURSES_LIBRARIES})

  # The test runner reads the debug information of its own process (elfutils'
  # libdw) to print backtraces.
  find_path(LIBDW_INCLUDE_DIR elfutils/libdwfl.h)
  find_library(LIBDW_LIBRARY dw)
  find_library(LIBELF_LIBRARY elf)
  set(LIBDW_FOUND FALSE)
  if(LIBDW_INCLUDE_DIR AND LIBDW_LIBRARY AND LIBELF_LIBRARY)
    set(LIBDW_FOUND TRUE)
  endif()
  tarvine_require(LIBDW_FOUND libdw-dev)
  add_library(tarvine_backtrace INTERFACE)
  target_include_directories(tarvine_backtrace INTERFACE ${LIBDW_INCLUDE_DIR})
  target_link_libraries(tarvine_backtrace INTERFACE ${LIBDW_LIBRARY} ${LIBELF_LIBRARY} ${CMAKE_DL_LIBS})
endif()

if(TARVINE_BUILD_TESTS)
  find_package(GTest CONFIG QUIET)
  tarvine_require(GTest_FOUND libgtest-dev)
  find_package(nlohmann_json 3 CONFIG QUIET)
  tarvine_require(nlohmann_json_FOUND nlohmann-json3-dev)
  # A fixture program of the runner's tests is linked fully static (not
  # possible with sanitizers): it needs the static forms of the runner's
  # libraries and of those libdw.a uses.
  if(NOT TARVINE_SANITIZE)
    set(TARVINE_STATIC_RUNNER_LIBS "")
    foreach(lib dw elf z lzma bz2 tinfo)
      find_library(STATIC_${lib}_LIBRARY lib${lib}.a)
      list(APPEND TARVINE_STATIC_RUNNER_LIBS ${STATIC_${lib}_LIBRARY})
    endforeach()
    tarvine_require(STATIC_dw_LIBRARY libdw-dev)
    tarvine_require(STATIC_elf_LIBRARY libelf-dev)
    tarvine_require(STATIC_z_LIBRARY zlib1g-dev)
    tarvine_require(STATIC_lzma_LIBRARY liblzma-dev)
    tarvine_require(STATIC_bz2_LIBRARY libbz2-dev)
    tarvine_require(STATIC_tinfo_LIBRARY libncurses-dev)
  endif()
  # The heap-watch tests ask valgrind whether they run under it.
  find_path(VALGRIND_INCLUDE_DIR valgrind/valgrind.h)
  tarvine_require(VALGRIND_INCLUDE_DIR valgrind)
endif()

if(TARVINE_BUILD_BENCH)
  find_package(benchmark CONFIG QUIET)
  tarvine_require(benchmark_FOUND libbenchmark-dev)
endif()
