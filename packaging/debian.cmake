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
    "Programa de escritorio para quienes tienen un certificado de AC ORVEK: cambia la\n\
contraseña que protege su archivo .p12; el certificado y la clave quedan como estaban.")
include(CPack)
