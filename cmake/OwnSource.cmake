# tarvine_embed_source(TARGET SOURCE): TARGET may include "<stem>_source.inc",
# the text of SOURCE (a file of the calling directory) as one raw string
# literal, so that its test table finds each test's position at compile time.
function(tarvine_embed_source target source)
  get_filename_component(stem ${source} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_source.inc)
  if(NOT TARGET ${stem}_source)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${source} -DOUT=${out}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedSource.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/EmbedSource.cmake)
    add_custom_target(${stem}_source DEPENDS ${out})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${target} ${stem}_source)
endfunction()
