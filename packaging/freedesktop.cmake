# Desktop entry, AppStream metainfo and hicolor icons, the icons drawn from the
# same ICO file as the window icon and the Windows executable icon.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORVEK_APP_ICO ${PROJECT_SOURCE_DIR}/resources/app.ico CACHE FILEPATH
    "ICO file that the hicolor theme icons are taken from")
set(ORVEK_ICON_SIZES 16 24 32 48 128 256)
set(ORVEK_RELEASE_DATE 2026-12-31)
set(ORVEK_HICOLOR_DIR ${CMAKE_CURRENT_BINARY_DIR}/hicolor)

configure_file(app.desktop.in ${ORVEK_APP_ID}.desktop @ONLY)
configure_file(app.metainfo.xml.in ${ORVEK_APP_ID}.metainfo.xml @ONLY)

set(icon_files)
foreach(size IN LISTS ORVEK_ICON_SIZES)
    list(APPEND icon_files ${ORVEK_HICOLOR_DIR}/${size}x${size}/apps/${ORVEK_APP_ID}.png)
endforeach()
add_custom_command(
    OUTPUT ${icon_files}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/ico_to_hicolor.py
            ${ORVEK_APP_ICO} ${ORVEK_HICOLOR_DIR} ${ORVEK_APP_ID} ${ORVEK_ICON_SIZES}
    DEPENDS ${ORVEK_APP_ICO} ${CMAKE_CURRENT_SOURCE_DIR}/ico_to_hicolor.py
    COMMENT "Taking the hicolor icons from ${ORVEK_APP_ICO}"
    VERBATIM)
add_custom_target(orvek_hicolor_icons ALL DEPENDS ${icon_files})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ORVEK_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ORVEK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size IN LISTS ORVEK_ICON_SIZES)
    install(FILES ${ORVEK_HICOLOR_DIR}/${size}x${size}/apps/${ORVEK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
