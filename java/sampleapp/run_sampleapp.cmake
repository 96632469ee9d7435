# Test driver: runs SampleApp from its jar for one second and checks that it
# exits 0 with its start line, one progress line and its summary line.
#   cmake -DJAVA=<java> -DJAR=<sampleapp.jar> -P run_sampleapp.cmake
execute_process(
  COMMAND ${JAVA} -cp ${JAR} SampleApp 1
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  TIMEOUT 45)
message(STATUS "SampleApp output:\n${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "SampleApp 1 ended with ${status}, expected 0")
endif()
foreach(expected
    "SampleApp: running for 1 s with 3 order processors\n"
    "SampleApp: 1 s: [0-9]+ orders, [0-9]+ items, revenue [0-9]+\\.[0-9][0-9], [0-9]+ reports, [0-9]+ queued\n"
    "SampleApp: done: [1-9][0-9]* orders, revenue [0-9]+\\.[0-9][0-9], best customer [A-Za-z]+, in [0-9.]+ s\n")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "SampleApp output lacks a line matching: ${expected}")
  endif()
endforeach()
string(REGEX MATCHALL "\n" lines "${output}")
list(LENGTH lines count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "SampleApp 1 printed ${count} lines, expected 3")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "SampleApp wrote to standard error")
endif()
