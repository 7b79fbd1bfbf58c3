# Runs one script through the host and compares what it printed with the
# expected-output file beside it. With -DLIMIT=BYTES the host runs under that
# address-space limit.
get_filename_component(dir ${SCRIPT} DIRECTORY)
get_filename_component(name ${SCRIPT} NAME_WE)
get_filename_component(base ${SCRIPT} NAME)
set(prefix)
if(DEFINED LIMIT)
  set(prefix prlimit --as=${LIMIT})
endif()
execute_process(COMMAND ${prefix} ${HOST} ${base}
  WORKING_DIRECTORY ${dir}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(actual "${out}${err}exit ${rc}\n")
file(READ ${dir}/${name}.out expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.actual "${actual}")
  message(FATAL_ERROR "output of ${name}.ov differs from ${name}.out; got:\n${actual}")
endif()
