# The project's warnings and source encoding, set on each of its own targets
# instead of the whole tree. They stop the build only when ORVEK_WERROR asks (scripts/test.sh does):
# a packager's newer compiler may warn where the project's own does not.
include_guard(GLOBAL)

option(ORVEK_WERROR "Stop the build at any compiler warning" OFF)

function(orvek_warnings target)
    if(MSVC)
        # The sources are UTF-8 (Spanish texts); without /utf-8 MSVC reads them in the local code page.
        target_compile_options(${target} PRIVATE /utf-8 /W4)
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
