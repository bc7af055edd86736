# Runs one test program under Wine and shows its log. QTest on Windows writes
# to the debugger when the process has no console, so the log goes to a file.
#   cmake -DEMULATOR=wine -DTEST=prog.exe -DLOG=prog.log -P windows_test_runner.cmake
#
# A window test that fails is run once more, its first log shown first: under
# Wine on a busy machine, a lost activation or a crash in Wine's own thread
# pool (seen in QProcess's wait) fails a run now and then without any fault of
# the program. A fault of the program fails both runs.
function(run_once result_var)
    file(REMOVE ${LOG})
    execute_process(COMMAND ${EMULATOR} ${TEST} -o ${LOG},txt RESULT_VARIABLE result)
    if(EXISTS ${LOG})
        file(READ ${LOG} log)
        message("${log}")
    endif()
    set(${result_var} ${result} PARENT_SCOPE)
endfunction()

run_once(result)
get_filename_component(name ${TEST} NAME_WE)
if(NOT result EQUAL 0 AND name MATCHES "^app_")
    message("${TEST} ended with ${result}; running it once more")
    run_once(result)
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TEST} ended with ${result}")
endif()
