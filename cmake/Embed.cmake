# Embeds the files of a directory into the program as a sorted name -> bytes table.
#
#   tallyvet_embed(TARGET <lib> DIR <dir> NAMESPACE <ns> [GLOB <pattern>])
#
# creates a static library <lib> with the header "embedded/<lib>.h" declaring
#   namespace <ns> { std::span<const tallyvet::EmbeddedFile> Files(); }
# where names are paths relative to <dir> with '/' separators, in byte order.
set(TALLYVET_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake")

function(tallyvet_embed)
  cmake_parse_arguments(A "" "TARGET;DIR;NAMESPACE;GLOB" "" ${ARGN})
  if(NOT A_GLOB)
    set(A_GLOB "*")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${A_DIR}/${A_GLOB}")
  list(SORT files)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(header "${out_dir}/embedded/${A_TARGET}.h")
  set(source "${out_dir}/${A_TARGET}.cpp")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DNAMESPACE=${A_NAMESPACE} -DNAME=${A_TARGET}
            -DHEADER=${header} -DSOURCE=${source} -DGLOB=${A_GLOB}
            -P "${TALLYVET_EMBED_SCRIPT}"
    DEPENDS ${files} "${TALLYVET_EMBED_SCRIPT}"
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  add_library(${A_TARGET} STATIC "${source}" "${header}")
  target_include_directories(${A_TARGET} PUBLIC "${out_dir}" "${PROJECT_SOURCE_DIR}/src")
endfunction()
