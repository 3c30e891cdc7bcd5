# The Debian package (scripts/package): the programs, the project's NDI runtime and the window
# module in their private folder, the menu entry, the icon at the usual sizes, AppStream metainfo,
# manual pages, and the Debian packages it runs on.
include(GNUInstallDirs)
set(package_stage ${CMAKE_BINARY_DIR}/package-files)
set(package_outputs)
set(share ${CMAKE_INSTALL_DATADIR})

# Manual pages and the changelog, compressed as Debian wants them (no name, no time stamp).
foreach(page veltrane ndi-tone ndi-probe ndi-list)
  configure_file(${PROJECT_SOURCE_DIR}/resources/man/${page}.1 ${package_stage}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${package_stage}/man/${page}.1.gz
    COMMAND gzip -9n -f -k ${package_stage}/man/${page}.1
    DEPENDS ${package_stage}/man/${page}.1)
  list(APPEND package_outputs ${package_stage}/man/${page}.1.gz)
  install(FILES ${package_stage}/man/${page}.1.gz DESTINATION ${share}/man/man1)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/resources/package/changelog ${package_stage}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${package_stage}/doc/changelog.gz
  COMMAND gzip -9n -f -k ${package_stage}/doc/changelog
  DEPENDS ${package_stage}/doc/changelog)
list(APPEND package_outputs ${package_stage}/doc/changelog.gz)
install(FILES ${package_stage}/doc/changelog.gz ${PROJECT_SOURCE_DIR}/resources/package/copyright
  DESTINATION ${share}/doc/veltrane)

# The icon, scaled from the 256-pixel artwork, without time stamps.
set(icon_source ${PROJECT_SOURCE_DIR}/resources/assets/veltrane-256.png)
foreach(size 16 22 24 32 48 64 128 256)
  set(icon ${package_stage}/icons/${size}x${size}/veltrane.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_stage}/icons/${size}x${size}
    COMMAND /usr/bin/convert ${icon_source} -resize ${size}x${size} -strip
            -define png:exclude-chunks=date,time ${icon}
    DEPENDS ${icon_source})
  list(APPEND package_outputs ${icon})
  install(FILES ${icon} DESTINATION ${share}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(package_files ALL DEPENDS ${package_outputs})

configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/com.tolvex.Veltrane.metainfo.xml
  ${package_stage}/com.tolvex.Veltrane.metainfo.xml @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/com.tolvex.Veltrane.desktop
  DESTINATION ${share}/applications)
install(FILES ${package_stage}/com.tolvex.Veltrane.metainfo.xml DESTINATION ${share}/metainfo)
# The headless service as a systemd user unit: systemctl --user enable --now veltrane.
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/veltrane.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tolvex)
set(CPACK_PACKAGE_CONTACT "Tolvex <veltrane@tolvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "route individual audio channels between NDI streams")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Veltrane discovers the NDI sources on the network and publishes senders
of its own whose channels are filled, block by block, from any channel of
any source. Each sender has an audio or video delay and can carry one
source's pictures; the sender Monitor plays on the local sound card.
.
The built-in NDI runtime reaches the programs of the same user on this
machine; install the vendor's NDI runtime to reach the network.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Libraries from the binaries and the window module; the QML modules and the web engine's helper
# are loaded at run time, where dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtwebengine, qml6-module-qtwebchannel, qml6-module-qtqml-workerscript, libqt6webenginecore6-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
include(CPack)
