# Runs one test program under Wine and shows its log. QTest on Windows writes
# to the debugger when the process has no console, so the log goes to a file.
#   cmake -DEMULATOR=wine -DTEST=prog.exe -DLOG=prog.log -P windows_test_runner.cmake
file(REMOVE ${LOG})
execute_process(COMMAND ${EMULATOR} ${TEST} -o ${LOG},txt RESULT_VARIABLE result)
if(EXISTS ${LOG})
    file(READ ${LOG} log)
    message("${log}")
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TEST} ended with ${result}")
endif()
