# Compiles text files into one C++ source: each file becomes a std::string_view
# reachable through pavix::asset("file name").
set(PAVIX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

function(pavix_embed_assets output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DINPUTS=${ARGN}" -P ${PAVIX_EMBED_SCRIPT}
    DEPENDS ${ARGN} ${PAVIX_EMBED_SCRIPT}
    COMMENT "Embedding page assets"
    VERBATIM)
endfunction()
