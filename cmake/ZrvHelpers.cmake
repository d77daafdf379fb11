# zrv_backend_sources(<out-var> <name>...): for each concept <name> in the current source
# directory, the shared part <name>.cpp and the backend of this platform, <name>_win.cpp or
# <name>_posix.cpp. The backend must exist; the shared part is taken only where the concept has
# one (many have none: platform/app's output, platform/os's instance guard).
function(zrv_backend_sources out)
  set(result)
  foreach(name IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
      list(APPEND result ${name}.cpp)
    endif()
    if(WIN32)
      list(APPEND result ${name}_win.cpp)
    else()
      list(APPEND result ${name}_posix.cpp)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# zrv_add_gtest(<name> SOURCES <src>... [LIBS <lib>...]): one test executable, one ctest entry.
# On Windows builds ctest runs it through CMAKE_CROSSCOMPILING_EMULATOR (wine).
function(zrv_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zrv_test_support GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZRV_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
