# The installable packages (scripts/package builds them; docs/operations.md, "Installing").
#
# Linux: a Debian package made by CPack from the component "deb", which a plain cmake --install
# never installs (EXCLUDE_FROM_ALL). Its layout is fixed, not relative to a prefix:
#   /usr/lib/zrvagent/            ZRVAgent and Kestrone.exe side by side
#   /usr/lib/systemd/user/        zrvagent.service, ExecStart in /usr/lib/zrvagent
#   /etc/xdg/autostart/           zrvagent.desktop (a conffile)
#   /usr/share/doc/zrvagent/      the guides, copyright, changelog.gz
# Windows: version resources on both programs, the agent's message table (the message file of its
# event source "ZRVAgent"), and build/<preset>/packaging/version for the MSI
# (packaging/windows/zrvagent.wxs, built by wixl).
file(WRITE ${PROJECT_BINARY_DIR}/packaging/version "${PROJECT_VERSION}\n")

if(WIN32)
  # Product name and file version in each .exe (Explorer: Properties, Details).
  enable_language(RC)
  foreach(program ZRVAgent Kestrone)
    if(NOT TARGET ${program})
      continue()
    endif()
    if(program STREQUAL "ZRVAgent")
      set(ZRV_FILE_DESCRIPTION "Zarvinel RunAs Agent")
    else()
      set(ZRV_FILE_DESCRIPTION "Zarvinel alarm notifier (sample)")
    endif()
    set(ZRV_FILE_NAME ${program}.exe)
    set(rc ${PROJECT_BINARY_DIR}/packaging/${program}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${program} PRIVATE ${rc})
  endforeach()
  # The agent is the message file of its event source: the message table of the status events.
  if(TARGET ZRVAgent)
    find_program(ZRV_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
    set(mc_out ${PROJECT_BINARY_DIR}/packaging/messages)
    file(MAKE_DIRECTORY ${mc_out})
    # Compiled when configuring: the .rc must exist where the agent's directory can use it.
    set(mc ${PROJECT_SOURCE_DIR}/packaging/windows/zrvagent_messages.mc)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mc})
    execute_process(COMMAND ${ZRV_WINDMC} -r ${mc_out} -h ${mc_out} ${mc}
                    RESULT_VARIABLE mc_result OUTPUT_QUIET)
    if(NOT mc_result EQUAL 0)
      message(FATAL_ERROR "windmc failed on ${mc}")
    endif()
    target_sources(ZRVAgent PRIVATE ${mc_out}/zrvagent_messages.rc)
    target_include_directories(ZRVAgent PRIVATE ${mc_out})
  endif()
  return()
endif()

if(NOT TARGET ZRVAgent OR NOT TARGET Kestrone)
  return()
endif()

set(zrv_deb_out ${PROJECT_BINARY_DIR}/packaging/deb)
set(ZRV_BINDIR /usr/lib/zrvagent)
configure_file(${PROJECT_SOURCE_DIR}/packaging/zrvagent.service.in ${zrv_deb_out}/zrvagent.service
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/zrvagent.desktop.in ${zrv_deb_out}/zrvagent.desktop
               @ONLY)
# The package's changelog, compressed as Debian wants it (gzip -9n: no name, no time stamp).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(zrv_changelog_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE zrv_changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()
if(zrv_changelog_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${zrv_changelog_epoch})
endif()
string(TIMESTAMP ZRV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${zrv_deb_out}/changelog @ONLY)
find_program(ZRV_GZIP gzip)
if(ZRV_GZIP)
  execute_process(COMMAND ${ZRV_GZIP} -9nf ${zrv_deb_out}/changelog)
endif()

set(zrv_deb COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS ZRVAgent Kestrone RUNTIME DESTINATION usr/lib/zrvagent ${zrv_deb})
install(FILES ${zrv_deb_out}/zrvagent.service DESTINATION usr/lib/systemd/user ${zrv_deb})
install(FILES ${zrv_deb_out}/zrvagent.desktop DESTINATION etc/xdg/autostart ${zrv_deb})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
              ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${zrv_deb_out}/changelog.gz
        DESTINATION usr/share/doc/zrvagent ${zrv_deb})

# CPack installs through the "preinstall" target, which would otherwise build everything, tests
# included; scripts/package builds the two programs first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrvagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zarvinel)
set(CPACK_PACKAGE_CONTACT "ZRVAgent maintainers <zrvagent@zarvinel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RunAs agent of the Zarvinel alarm system")
# Only the package layout, installed under / (the destinations above are absolute paths
# without the leading slash).
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines and turns the
# empty one into the paragraph break " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ZRVAgent runs once in every graphical session. It keeps connections to the
RunAs server, starts the alarm notifier Kestrone.exe in the user's session
when the server sends an alarm order, and hands the notifier its alarm.

The package starts the agent in every user's session through a systemd user
unit (enabled for all users) and, on desktops without systemd integration,
an XDG autostart entry.")
# Depends from the libraries the programs link (dpkg-shlibdeps), xdg-utils for shell opening,
# libxcb and its DPMS part for waking the X display (loaded at run time, so not found by
# dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libxcb1, libxcb-dpms0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
