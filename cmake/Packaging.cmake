# Installation layout and the two Debian packages: "sorvel" (the window
# program, desktop entry, icons, metainfo) and "sorvel-server" (the service,
# its systemd unit, configuration and deployment guide). scripts/package runs
# cpack on a build.
include(GNUInstallDirs)
set(SORVEL_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

# Depends on every program an install rule below names: scripts/package
# builds this one target, so that cpack finds them all in a fresh build folder.
add_custom_target(installed-programs)

set(SORVEL_DESKTOP_PROGRAMS sorvel sorvel-cli)
install(TARGETS ${SORVEL_DESKTOP_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
add_dependencies(installed-programs ${SORVEL_DESKTOP_PROGRAMS})
install(FILES ${SORVEL_PACKAGING}/desktop/sorvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT desktop)
install(FILES ${SORVEL_PACKAGING}/desktop/sorvel.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT desktop)
foreach(size 16 24 32 48 64 128 256 512)
    install(FILES ${SORVEL_PACKAGING}/desktop/icons/${size}x${size}/sorvel.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
install(FILES ${SORVEL_PACKAGING}/desktop/sorvel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT desktop)

if(TARGET sorvel-server)
    install(TARGETS sorvel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    add_dependencies(installed-programs sorvel-server)
    install(FILES ${SORVEL_PACKAGING}/server/sorvel-server.service DESTINATION /lib/systemd/system COMPONENT server)
    install(FILES ${SORVEL_PACKAGING}/server/sorvel-server.conf DESTINATION /etc/sorvel-server COMPONENT server)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sorvel-server
            COMPONENT server)
endif()

# Each package's copyright and compressed changelog, as Debian expects them.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${SORVEL_PACKAGING}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${SORVEL_PACKAGING}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sorvel COMPONENT desktop)
install(FILES ${SORVEL_PACKAGING}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sorvel-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvel)
set(CPACK_PACKAGE_VENDOR "Sorvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sorvel developers <packages@sorvel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://sorvel.invalid/")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME sorvel)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION utils)
# The window's platform plugin, translations, fonts for Japanese and Chinese,
# and the GStreamer parts that play and record voice notes are loaded at run
# time, so shlibdeps cannot see them.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, fonts-noto-cjk, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
    "Password vault for the desktop\nKeeps logins encrypted in coloured folders and synchronises them\nthrough the Sorvel service, which only ever sees cipher text.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME sorvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${SORVEL_PACKAGING}/server/postinst ${SORVEL_PACKAGING}/server/prerm ${SORVEL_PACKAGING}/server/postrm
    ${SORVEL_PACKAGING}/server/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Sync service of the Sorvel password vault\nKeeps the cipher text of every account's folders, items and files and\nhands it to the account's other computers. Embedded SQLite or PostgreSQL.")

include(CPack)
