# Copies PROGRAM to OUTPUT, filled up to SIZE bytes after its end; fails when PROGRAM is larger.
#   cmake -DPROGRAM=<file> -DSIZE=<bytes> -DOUTPUT=<file> -P pad_program.cmake
file(SIZE "${PROGRAM}" program_size)
if(program_size GREATER SIZE)
  message(FATAL_ERROR "${PROGRAM} has ${program_size} bytes, more than the ${SIZE} to fill")
endif()
math(EXPR filler_size "${SIZE} - ${program_size}")
file(COPY_FILE "${PROGRAM}" "${OUTPUT}.tmp")
if(filler_size GREATER 0)
  string(REPEAT "#" ${filler_size} filler)
  file(APPEND "${OUTPUT}.tmp" "${filler}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
