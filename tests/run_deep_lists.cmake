# Lists nested a million deep through the host: `a = [a]` line after line,
# then printed, then dropped while a second one is built and dropped unseen.
# Recursion over the nesting would overflow the C stack.
set(depth 1000000)
string(REPEAT "a = [a]\n" ${depth} nest)
string(REPEAT "[" ${depth} open)
string(REPEAT "]" ${depth} close)
set(script ${WORK}/deep_lists.ov)
file(WRITE ${script} "a = \"x\"\n${nest}a\na = 0\n${nest}a = 1\n\"done\"\n")
execute_process(COMMAND ${HOST} ${script}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE ${script})
set(expected "${open}\"x\"${close}\ndone\n")
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  string(LENGTH "${out}" n)
  string(SUBSTRING "${out}" 0 200 head)
  message(FATAL_ERROR "deep lists: exit ${rc}, stderr: ${err}\nstdout (${n} bytes) begins: ${head}")
endif()
