# zrv_service: reports to a service manager (systemd's notify protocol on Linux, no-ops on
# Windows). Included from platform/os/CMakeLists.txt.
if(WIN32)
  add_library(zrv_service STATIC ${CMAKE_CURRENT_LIST_DIR}/service_win.cpp)
else()
  add_library(zrv_service STATIC ${CMAKE_CURRENT_LIST_DIR}/service_posix.cpp)
endif()
target_include_directories(zrv_service PUBLIC ${PROJECT_SOURCE_DIR})
