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

# zrv_windowless_program(<target>): on Windows a program of the Windows (GUI) subsystem, so no
# console window ever appears and the system sees a program that can become idle for input (a
# console program has no such state: WaitForInputIdle fails at once for it), with `main` as its
# entry under both toolchains (mingw-w64's start-up calls main in either subsystem; Microsoft's
# linker would look for WinMain and is told the C run-time's entry for main instead).
# Elsewhere: an ordinary program.
function(zrv_windowless_program target)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  if(MSVC)
    target_link_options(${target} PRIVATE /ENTRY:mainCRTStartup)
  endif()
endfunction()

# zrv_gtest_windows_labels(<program> <prefix>...): the program's suites whose names begin with a
# prefix (WindowsNative, NeedsSecondAccount, NeedsAdmin: what only Windows itself can show,
# tests/support/windows_native_win.h) run as ctest entries of their own, <program>_<label>, with
# the labels the prefix stands for, and the program's own entry leaves them out. They skip, saying
# why, under Wine and where the account or the rights they need are missing. Windows builds only.
function(zrv_gtest_windows_labels program)
  if(NOT WIN32)
    return()
  endif()
  get_test_property(${program} TIMEOUT timeout)
  get_test_property(${program} RESOURCE_LOCK lock)
  set(excluded)
  foreach(prefix IN LISTS ARGN)
    if(prefix STREQUAL "WindowsNative")
      set(labels windows-native)
    elseif(prefix STREQUAL "NeedsSecondAccount")
      set(labels windows-native needs-second-account)
    elseif(prefix STREQUAL "NeedsAdmin")
      set(labels windows-native needs-admin)
    else()
      message(FATAL_ERROR "zrv_gtest_windows_labels: unknown suite prefix ${prefix}")
    endif()
    list(GET labels -1 entry)
    string(REPLACE "-" "_" entry ${entry})
    add_test(NAME ${program}_${entry} COMMAND ${program} --gtest_filter=${prefix}*)
    set_tests_properties(${program}_${entry} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
      ENVIRONMENT "ZRV_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    if(lock)
      set_tests_properties(${program}_${entry} PROPERTIES RESOURCE_LOCK "${lock}")
    endif()
    list(APPEND excluded "${prefix}*")
  endforeach()
  list(JOIN excluded ":" excluded)
  set_property(TEST ${program} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${excluded}")
endfunction()
