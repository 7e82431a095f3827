# cmake -DIN=<file> -DOUT=<file> -P EmbedSource.cmake
# Writes IN's text to OUT as one raw string literal, so that a program can
# search its own source at compile time (test positions in sealaudit).
file(READ "${IN}" text)
string(FIND "${text}" ")source\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string's closing delimiter")
endif()
file(WRITE "${OUT}" "R\"source(${text})source\"\n")
