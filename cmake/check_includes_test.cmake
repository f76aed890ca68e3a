# Run with cmake -DSCRIPT=<check_includes.cmake> -DWORK=<scratch dir> -P: the include
# check refuses each way of pointing up or sideways and passes includes that point down.
set(tree ${WORK}/layering_tree)
file(REMOVE_RECURSE ${tree})
foreach(f raster/bitmap.h io/stream.h tiff/tiffread.h codecs/strip/lzw.h codecs/jpeg/jpegcodec.h
          app/engine/batch.h tests/support/scratch.h)
  file(WRITE ${tree}/${f} "#pragma once\n")
endforeach()

# name | file | line
set(cases
  "quoted_up|raster/up.cpp|#include \"tiff/tiffread.h\""
  "angled_up|io/up.cpp|#include <tiff/tiffread.h>"
  "indented|io/up.cpp|  #  include \"app/engine/batch.h\""
  "sideways|codecs/strip/side.cpp|#include \"codecs/jpeg/jpegcodec.h\""
  "subfolder|raster/deep/up.h|#include \"io/stream.h\""
  "relative|io/rel.cpp|#include \"../tiff/tiffread.h\""
  "into_tests|tiff/t.cpp|#include \"tests/support/scratch.h\"")
set(failed "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 line)
  file(WRITE ${tree}/${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${tree} -P ${SCRIPT} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${tree}/${file})
  if(rc EQUAL 0)
    list(APPEND failed "${name}")
  endif()
endforeach()

# Downward includes in every spelling pass, as do system headers.
file(WRITE ${tree}/tiff/down.cpp
  "#include \"io/stream.h\"\n#  include <raster/bitmap.h>\n#include \"../codecs/strip/lzw.h\"\n"
  "#include \"tiffread.h\"\n#include <vector>\n#include <jpeglib.h>\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${tree} -P ${SCRIPT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  list(APPEND failed "downward (${err})")
endif()
file(REMOVE_RECURSE ${tree})
if(failed)
  message(FATAL_ERROR "The include check got these wrong: ${failed}")
endif()
