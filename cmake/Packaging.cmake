# The Debian package: the program, the update helpers with their polkit
# action, the menu entry that also handles qev:// links with its icon, the
# manual page, copyright and changelog (packaging/). Built with `cpack -G DEB`
# in a build folder (scripts/package-deb makes a release build that updates
# itself); lintian reports no error on it.
configure_file(${CMAKE_SOURCE_DIR}/updater/helper/update.policy.in
               ${CMAKE_BINARY_DIR}/packaging/${QEV_APP_IDENTIFIER}.update.policy @ONLY)
install(TARGETS qev RUNTIME DESTINATION bin)
install(TARGETS qev_update_helper qev_update_install RUNTIME DESTINATION lib/qev)
install(FILES ${CMAKE_SOURCE_DIR}/app/qev.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/app/qev-gofa.xml DESTINATION share/mime/packages)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QEV_APP_IDENTIFIER}.update.policy
        DESTINATION share/polkit-1/actions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/qev.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/qev)

# The changelog's newest entry names this version (dpkg and lintian read it).
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog qev_changelog_top LIMIT_COUNT 1)
if(NOT qev_changelog_top MATCHES "^qev \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must start with an entry for ${PROJECT_VERSION}: ${qev_changelog_top}")
endif()
# Compressed as Debian wants them: gzip -9, without name and time stamp.
set(qev_gz "")
foreach(in qev.1 changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${in}.gz
                     COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/${in}
                             ${CMAKE_BINARY_DIR}/packaging/${in}.gz
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${in} VERBATIM)
  list(APPEND qev_gz ${CMAKE_BINARY_DIR}/packaging/${in}.gz)
endforeach()
add_custom_target(qev_package_files ALL DEPENDS ${qev_gz})
install(FILES ${CMAKE_BINARY_DIR}/packaging/qev.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/qev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Qev")
set(CPACK_PACKAGE_CONTACT "Qev <support@qev.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Personal rooms and peer-to-peer calls")
# The summary above comes first; CPack indents these lines for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Qev is a desktop presence and calling application. Each user has a
personal room that contacts knock on; calls are peer-to-peer audio and video
for up to five people over WebRTC, negotiated through a signaling server.

Around the call it offers screen sharing with remote control and annotation,
in-call chat and files, recording with consent, contact chat, self-update of
this package and diagnostics.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${QEV_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships programs stripped (lintian refuses them otherwise), whatever the build type.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QEV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Named, not computed: the package must also pull in the GStreamer plug-ins,
# which nothing links against, and the colour emoji font the pages draw their
# signs with.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6" "libstdc++6" "libglib2.0-0" "libicu72"
  "libwebkit2gtk-4.1-0" "libgtk-3-0" "libayatana-appindicator3-1"
  "libgstreamer1.0-0" "libgstreamer-plugins-base1.0-0" "libgstreamer-plugins-bad1.0-0"
  "gstreamer1.0-plugins-base" "gstreamer1.0-plugins-good" "gstreamer1.0-plugins-bad"
  "gstreamer1.0-nice" "gstreamer1.0-pulseaudio"
  "libpulse0" "libsecret-1-0" "libsodium23" "libcurl4" "libzip4" "libsqlite3-0" "libssl3"
  "libfmt9" "libbrotli1" "libuuid1" "libjpeg62-turbo" "libpng16-16" "libsndfile1" "libyuv0"
  "libx11-6" "libx11-xcb1" "libxcb-shm0" "libxext6" "libxrandr2" "libxcomposite1" "libxdamage1" "libxtst6" "libxres1" "libv4l-0"
  "fonts-noto-color-emoji" "pkexec" "dpkg (>= 1.21)" "apt")
include(CPack)

# `cpack` installs what is built; it builds nothing itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_test(NAME qev_deb_package
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-temp-home ${CMAKE_SOURCE_DIR}/updater/tests/deb_package_test.sh
                 ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${QEV_APP_IDENTIFIER} ${QEV_DEB_ARCH})
# The package users install is the release build's: its test runs there
# (lintian over the sanitizer build's binaries alone took over a minute).
set_tests_properties(qev_deb_package PROPERTIES TIMEOUT 300 LABELS "release;heavy")
