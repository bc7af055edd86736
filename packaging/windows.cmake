# Windows: the install folder is the program's whole runtime, ready to copy or zip:
# the executable, Qt's DLLs and plugins gathered by windeployqt, the C++ runtime,
# and OpenSSL's DLLs with the legacy provider module in ossl-modules\ beside them.
# The key-store library looks for that module in <program folder>\ossl-modules, so
# no OPENSSL_MODULES variable is needed on the user's machine.

option(ORVEK_DEPLOY_OPENSSL "Install OpenSSL's DLLs and legacy module beside the program" ON)

function(orvek_find_openssl_runtime)
    set(roots ${OPENSSL_ROOT_DIR} $ENV{OPENSSL_ROOT_DIR})
    if(OPENSSL_INCLUDE_DIR)
        get_filename_component(root_of_include ${OPENSSL_INCLUDE_DIR} DIRECTORY)
        list(APPEND roots ${root_of_include})
    endif()
    # OpenSSL names its 64-bit DLLs with an -x64 suffix.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(arch -x64)
    endif()
    find_file(ORVEK_OPENSSL_CRYPTO_DLL libcrypto-3${arch}.dll HINTS ${roots}
              PATH_SUFFIXES bin . NO_DEFAULT_PATH CMAKE_FIND_ROOT_PATH_BOTH)
    find_file(ORVEK_OPENSSL_SSL_DLL libssl-3${arch}.dll HINTS ${roots}
              PATH_SUFFIXES bin . NO_DEFAULT_PATH CMAKE_FIND_ROOT_PATH_BOTH)
    find_file(ORVEK_OPENSSL_LEGACY_MODULE legacy.dll HINTS ${roots}
              PATH_SUFFIXES lib/ossl-modules lib64/ossl-modules bin/ossl-modules ossl-modules
              NO_DEFAULT_PATH CMAKE_FIND_ROOT_PATH_BOTH)
    foreach(file ORVEK_OPENSSL_CRYPTO_DLL ORVEK_OPENSSL_LEGACY_MODULE)
        if(NOT ${file})
            message(FATAL_ERROR "${file} not found under '${roots}'. Point OPENSSL_ROOT_DIR at an "
                "OpenSSL 3 for this architecture that has bin/libcrypto-3${arch}.dll and "
                "lib/ossl-modules/legacy.dll (without the legacy module, .p12 files protected "
                "with RC2 or DES do not open), or set ${file} to the file.")
        endif()
    endforeach()
endfunction()

function(orvek_install_windows_program target)
    install(TARGETS ${target} RUNTIME DESTINATION .)

    # MSVC's runtime DLLs go beside the program; windeployqt brings MinGW's.
    if(MSVC)
        set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
        include(InstallRequiredSystemLibraries)
        set(compiler_runtime --no-compiler-runtime)
    else()
        set(compiler_runtime --compiler-runtime)
    endif()

    if(ORVEK_DEPLOY_OPENSSL)
        orvek_find_openssl_runtime()
        install(FILES ${ORVEK_OPENSSL_CRYPTO_DLL} DESTINATION .)
        if(ORVEK_OPENSSL_SSL_DLL)
            install(FILES ${ORVEK_OPENSSL_SSL_DLL} DESTINATION .)
        endif()
        install(FILES ${ORVEK_OPENSSL_LEGACY_MODULE} DESTINATION ossl-modules)
    endif()

    if(TARGET Qt5::qmake)
        get_target_property(qmake Qt5::qmake IMPORTED_LOCATION)
        get_filename_component(qt_bin_dir ${qmake} DIRECTORY)
    endif()
    find_program(WINDEPLOYQT_EXECUTABLE windeployqt HINTS ${qt_bin_dir})
    if(NOT WINDEPLOYQT_EXECUTABLE)
        message(WARNING "windeployqt not found: the installed program lacks Qt's DLLs and "
            "plugins until windeployqt is run on it.")
        return()
    endif()
    file(TO_CMAKE_PATH "${WINDEPLOYQT_EXECUTABLE}" windeployqt)
    # Runs at install time, on the installed executable, so that DESTDIR and
    # --prefix are honoured and the folder ends up complete.
    install(CODE "
        set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        execute_process(
            COMMAND \"${windeployqt}\" $<IF:$<CONFIG:Debug>,--debug,--release>
                    ${compiler_runtime} --no-translations --dir \"\${folder}\"
                    \"\${folder}/$<TARGET_FILE_NAME:${target}>\"
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR \"windeployqt failed: \${result}\")
        endif()")
endfunction()
