# Windows: the install folder is the program's whole runtime, ready to copy or zip:
# the executable, Qt's DLLs, plugins and Spanish catalogue, the C++ runtime,
# and OpenSSL's crypto DLL with the legacy provider module in ossl-modules\ beside them.
# The key-store library looks for that module in <program folder>\ossl-modules, so
# no OPENSSL_MODULES variable is needed on the user's machine.

option(ORVEK_DEPLOY_OPENSSL "Install OpenSSL's crypto DLL and legacy module beside the program" ON)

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

# The DLLs a Qt target and its plugins load, taken from Qt's own imported
# targets, so that no deployment tool is needed.
function(orvek_install_qt_runtime)
    foreach(module Core Gui Widgets)
        install(FILES $<TARGET_FILE:Qt5::${module}> DESTINATION .)
    endforeach()
    install(FILES $<TARGET_FILE:Qt5::QWindowsIntegrationPlugin> DESTINATION platforms)
    # The window's icon is an .ico in the resources.
    install(FILES $<TARGET_FILE:Qt5::QICOPlugin> DESTINATION imageformats)
    if(TARGET Qt5::QWindowsVistaStylePlugin)
        install(FILES $<TARGET_FILE:Qt5::QWindowsVistaStylePlugin> DESTINATION styles)
    endif()
    # Qt's own dialogs and buttons in Spanish: from the Qt kit where it has its
    # catalogues, else from Debian's qttranslations5-l10n when cross-building.
    get_target_property(qmake Qt5::qmake IMPORTED_LOCATION)
    get_filename_component(qt_prefix ${qmake} DIRECTORY)
    find_file(ORVEK_QTBASE_ES_QM qtbase_es.qm
              PATHS ${qt_prefix}/../translations /usr/share/qt5/translations
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(ORVEK_QTBASE_ES_QM)
        install(FILES ${ORVEK_QTBASE_ES_QM} DESTINATION translations)
    else()
        message(WARNING "qtbase_es.qm not found (Debian's qttranslations5-l10n): "
            "Qt's own texts stay in English")
    endif()
endfunction()

# MinGW's C++ runtime, which Qt's DLLs and the program share.
function(orvek_install_mingw_runtime)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
        find_file(found_${dll} ${dll} HINTS ${ORVEK_MINGW_RUNTIME_DIR} NO_CMAKE_FIND_ROOT_PATH)
        if(found_${dll})
            install(FILES ${found_${dll}} DESTINATION .)
        endif()
    endforeach()
    if(NOT found_libstdc++-6.dll OR NOT found_libwinpthread-1.dll)
        message(FATAL_ERROR "MinGW's runtime DLLs not found in '${ORVEK_MINGW_RUNTIME_DIR}'; "
            "set ORVEK_MINGW_RUNTIME_DIR to the folder scripts/setup-windows.sh makes")
    endif()
endfunction()

function(orvek_install_windows_program target)
    install(TARGETS ${target} RUNTIME DESTINATION .)
    if(MSVC)
        set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
        include(InstallRequiredSystemLibraries)
    else()
        orvek_install_mingw_runtime()
    endif()
    if(ORVEK_DEPLOY_OPENSSL)
        orvek_find_openssl_runtime()
        install(FILES ${ORVEK_OPENSSL_CRYPTO_DLL} DESTINATION .)
        install(FILES ${ORVEK_OPENSSL_LEGACY_MODULE} DESTINATION ossl-modules)
    endif()
    orvek_install_qt_runtime()
    # The licences of the libraries shipped beside the program, where the tool
    # chain that built them has gathered them.
    if(ORVEK_WINDOWS_TOOLCHAIN AND EXISTS ${ORVEK_WINDOWS_TOOLCHAIN}/licenses)
        install(DIRECTORY ${ORVEK_WINDOWS_TOOLCHAIN}/licenses/ DESTINATION licencias
                FILES_MATCHING PATTERN "*.txt")
    endif()
endfunction()

# An installer in Spanish (packaging/nsis/NSIS.template.in) that puts the folder
# in Program Files, a shortcut in the Start menu, and an uninstaller that takes
# all of it away again; and the same folder as a ZIP. The downloads themselves
# (stripped, signed, with the MSI) are made by packaging/windows/downloads.sh.
macro(orvek_configure_windows_installer target title)
    set(CPACK_GENERATOR NSIS ZIP)
    set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/nsis)
    # Written again into CPackConfig.cmake, so the backslash is escaped twice.
    set(CPACK_PACKAGE_INSTALL_DIRECTORY "AC ORVEK\\\\Cambiar password P12")
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "AC ORVEK Cambiar password P12")
    set(CPACK_NSIS_PACKAGE_NAME "${title}")
    set(CPACK_NSIS_DISPLAY_NAME "${title}")
    set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/app.ico)
    set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/app.ico)
    set(CPACK_NSIS_UNINSTALL_NAME Desinstalar)
    set(CPACK_ORVEK_NSIS_EXECUTABLE ${target})
    set(CPACK_ORVEK_NSIS_SHORTCUT "${title}")
    set(CPACK_ORVEK_ICON ${PROJECT_SOURCE_DIR}/resources/app.ico)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_ORVEK_MSI_ARCH x64)
        set(CPACK_ORVEK_NSIS_TARGET amd64-unicode)
        set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
        set(CPACK_SYSTEM_NAME windows-x86_64)
    else()
        set(CPACK_ORVEK_MSI_ARCH x86)
        set(CPACK_ORVEK_NSIS_TARGET x86-unicode)
        set(CPACK_SYSTEM_NAME windows-i686)
    endif()
endmacro()
