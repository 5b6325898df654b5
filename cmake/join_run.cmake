# Runs at build time: writes OUTPUT as the files of INPUTS one after another.
set(joined "")
foreach(input IN LISTS INPUTS)
  file(READ ${input} text)
  string(APPEND joined "${text}")
endforeach()
file(WRITE ${OUTPUT}.tmp "${joined}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
