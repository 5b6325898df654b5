# Build steps over text files, each a CMake script run at build time with
# OUTPUT and INPUTS: embedding compiles them into one C++ source, where each
# file becomes a std::string_view reachable through pavix::asset("file
# name"); joining writes them one after another into one (an asset written
# in parts).
set(PAVIX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)
set(PAVIX_JOIN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/join_run.cmake)

function(pavix_text_step output script comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DINPUTS=${ARGN}" -P ${script}
    DEPENDS ${ARGN} ${script}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

function(pavix_embed_assets output)
  pavix_text_step(${output} ${PAVIX_EMBED_SCRIPT} "Embedding page assets" ${ARGN})
endfunction()

function(pavix_join_files output)
  pavix_text_step(${output} ${PAVIX_JOIN_SCRIPT} "Joining ${output}" ${ARGN})
endfunction()
