# Run after a Qt Test executable is linked: asks it for its test functions (`-functions`) and writes their names,
# one a line, to OUTPUT. CTest then makes one entry per function from that file, so a function added to the
# source is run without anyone listing it by hand. Fails the build when the executable lists nothing.
# Usage: cmake -DEXECUTABLE=path -DOUTPUT=path -P qtest_functions.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${EXECUTABLE} -functions
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} -functions failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(functions "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    list(APPEND functions "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT functions)
  message(FATAL_ERROR "${EXECUTABLE} -functions listed no test function:\n${listed}")
endif()
list(JOIN functions "\n" text)
# Rewritten only when the list changed, so CTest's view does not churn on every link.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}\n" @ONLY)
