# dovrel_embed(<target> <folder> <namespace> <pattern>): a static library holding every file below <folder>
# whose name matches <pattern> ("*", "*.js") as bytes, reachable through <namespace>::find("<relative path>")
# (declared by hand: common::assets in src/common/assets.h, bridge::embedded in src/bridge/page_script.h).
function(dovrel_embed target folder namespace pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/${pattern})
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(abs_files "")
  foreach(f ${files})
    list(APPEND abs_files ${folder}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -DNAMESPACE=${namespace} "-DPATTERN=${pattern}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${folder}/${pattern}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
