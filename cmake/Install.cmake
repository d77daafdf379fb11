# Install rules beyond the programs (ZRVAgent and Kestrone.exe go side by side into bin/: the
# agent looks for the notifier beside itself). On Linux: the systemd user unit and the XDG
# autostart entry, which name the installed agent under the prefix given at install time
# (cmake --install <build> --prefix <dir>), so they are written then, not at configure time.
if(NOT WIN32)
  set(zrv_packaging_in ${PROJECT_SOURCE_DIR}/packaging)
  set(zrv_packaging_out ${PROJECT_BINARY_DIR}/packaging)
  install(CODE "
    set(ZRV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
    configure_file(\"${zrv_packaging_in}/zrvagent.service.in\"
                   \"${zrv_packaging_out}/zrvagent.service\" @ONLY)
    configure_file(\"${zrv_packaging_in}/zrvagent.desktop.in\"
                   \"${zrv_packaging_out}/zrvagent.desktop\" @ONLY)
  ")
  # share/systemd/user is searched under /usr, /usr/local and ~/.local (XDG_DATA_HOME).
  install(FILES ${zrv_packaging_out}/zrvagent.service DESTINATION share/systemd/user)
  install(FILES ${zrv_packaging_out}/zrvagent.desktop DESTINATION etc/xdg/autostart)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION share/doc/zrvagent)
