# Checks a manual page in mdoc with groff's warnings all on, and touches
# STAMP when it is clean. groff exits 0 after a warning (an unknown macro, a
# macro given the wrong arguments), so anything on its standard error fails.
# Usage: cmake -DGROFF=... -DPAGE=... -DSTAMP=... -P check_man.cmake
execute_process(COMMAND "${GROFF}" -ww -z -mdoc "${PAGE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PAGE} has faults (groff -ww -z -mdoc, status ${rc}):\n${err}")
endif()
file(TOUCH "${STAMP}")
