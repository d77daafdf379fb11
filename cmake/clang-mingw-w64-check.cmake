# The Windows sources as clang sees them: clang aimed at x86_64-w64-mingw32 over the mingw-w64
# headers and its libstdc++ (posix thread model), for the thread-safety analysis (findings are
# errors) and clang-tidy.
# It compiles; it does not link (the programs are built by mingw-w64's g++,
# cmake/mingw-w64-x86_64.cmake), so only the libraries are built with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_AR x86_64-w64-mingw32-ar)
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# clang does not find a gcc whose version directory is "12-posix": name its C++ headers.
file(GLOB zrv_mingw_gcc LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
list(SORT zrv_mingw_gcc)
list(GET zrv_mingw_gcc -1 zrv_mingw_gcc)
set(zrv_mingw_cxx ${zrv_mingw_gcc}/include/c++)
# The analysis's findings are errors here.
set(CMAKE_CXX_FLAGS_INIT
    "-Wthread-safety -Werror=thread-safety -nostdinc++ -isystem ${zrv_mingw_cxx} -isystem ${zrv_mingw_cxx}/x86_64-w64-mingw32 -isystem ${zrv_mingw_cxx}/backward")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
