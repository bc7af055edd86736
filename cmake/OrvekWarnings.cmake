# The project's warnings, set on each of its own targets instead of the whole
# tree. They stop the build only when ORVEK_WERROR asks (scripts/test.sh does):
# a packager's newer compiler may warn where the project's own does not.
include_guard(GLOBAL)

option(ORVEK_WERROR "Stop the build at any compiler warning" OFF)

function(orvek_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
        if(ORVEK_WERROR)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
        if(ORVEK_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Qt 5's QSKIP(message) leaves its variadic part empty.
        target_compile_options(${target} PRIVATE -Wno-gnu-zero-variadic-macro-arguments)
    endif()
endfunction()
