# What `cmake --install` puts where, and the Debian package made of it by CPack (scripts/package).
include(GNUInstallDirs)

# Installing must not rebuild everything: scripts/package builds what the package holds first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KELCON_PACKAGING ${CMAKE_CURRENT_LIST_DIR})

# kelcon finds libucanx.so in its private folder through its own run path, wherever it is installed.
set_target_properties(kelcon PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/kelcon"
  BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS kelcon kelsim kelswap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ucanx LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelcon NAMELINK_SKIP)

install(FILES ${KELCON_PACKAGING}/kelcon-node.service DESTINATION lib/systemd/system)
install(FILES ${KELCON_PACKAGING}/kelcon.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The window's own icon when the checkout has it.
set(KELCON_ICON ${CMAKE_SOURCE_DIR}/resources/kelcon.svg)
if(NOT EXISTS ${KELCON_ICON})
  set(KELCON_ICON ${KELCON_PACKAGING}/kelcon.svg)
endif()
install(FILES ${KELCON_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The operator's guide and the alarm sound are installed with the program (console/app).

# Tells the program that the package manager updates it (no self-update); only the package has it.
file(WRITE ${CMAKE_BINARY_DIR}/package-only/${CMAKE_INSTALL_DATADIR}/kelcon/installed-by-package "deb\n")
set(CPACK_INSTALLED_DIRECTORIES ${CMAKE_BINARY_DIR}/package-only usr)

execute_process(COMMAND gzip -9nc ${KELCON_PACKAGING}/changelog OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz)
foreach(program kelcon kelsim kelswap)
  execute_process(COMMAND gzip -9nc ${KELCON_PACKAGING}/${program}.1 OUTPUT_FILE ${CMAKE_BINARY_DIR}/${program}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELCON_PACKAGING}/changelog
  ${KELCON_PACKAGING}/kelcon.1 ${KELCON_PACKAGING}/kelsim.1 ${KELCON_PACKAGING}/kelswap.1)
install(FILES ${KELCON_PACKAGING}/copyright ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelcon)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelcon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelcon developers <kelcon@kelcon.ru>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dispatch console for KEL heating-plant controllers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelcon listens to the KEL-02, KEL-04, KEL-06 and KEL-08 controllers of a
heating plant on a CAN bus, logs every frame into a Firebird database, keeps a
register of the controllers, turns their alarms into texts, signals, mails and
forwards them, and links dispatch consoles and remote GSM gateways over TCP.

The package holds the desktop program, the kelcon-node systemd unit that runs
it headless as a node service (disabled until enabled), the adapter library,
the update installer and the plant simulator kelsim.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# Beyond what the linked libraries say: the embedded engine's plugin, the bus plugins, the window
# platforms, the service's user, and the translations that put the standard buttons and dialogs in
# Russian ("Да"/"Нет"); a dependency, so an install without recommendations keeps them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "firebird3.0-server-core, libqt6serialbus6, libqt6gui6, adduser, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firebird3.0-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KELCON_PACKAGING}/postinst ${KELCON_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
