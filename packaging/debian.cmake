# The Debian package: `cpack -G DEB` in the build tree. Its dependencies come
# from the shared libraries the program links, through dpkg-shlibdeps, and
# from Qt's translations, which no library names.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own dialogs and menus in Spanish; the program loads it at start-up.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qttranslations5-l10n)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(ORVEK_PACKAGE_MAINTAINER "AC ORVEK <soporte@orvek.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Programa de escritorio para quienes tienen un certificado de AC ORVEK:\n\
cambia la contraseña que protege su archivo .p12; el certificado y la\n\
clave quedan como estaban.")
include(CPack)

# Debian policy wants a copyright file and the changelog, compressed for good
# (gzip -n keeps the package reproducible), in the package's doc folder.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog does not start with version ${PROJECT_VERSION}")
endif()
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog ${changelog_gz}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog VERBATIM)
add_custom_target(orvek_debian_changelog ALL DEPENDS ${changelog_gz})
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${changelog_gz} DESTINATION ${doc_dir})
