# dovrel_embed(<target> <folder>): a static library holding every file below <folder> as bytes,
# reachable through common::assets::find("<relative path>") (src/common/assets.h).
function(dovrel_embed target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
  set(abs_files "")
  foreach(f ${files})
    list(APPEND abs_files ${folder}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${folder}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
