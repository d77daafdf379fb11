// The few things C++ has no standard spelling for, spelled for each compiler the project builds
// with: GNU-compatible compilers (gcc, mingw-w64's g++, clang) and Microsoft's cl.
//   ZRV_NOINLINE                  a function never inlined (its return address is its caller's
//                                 code, which Exception records as the raise site)
//   ZRV_RETURN_ADDRESS()          the return address of the function it is written in
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define ZRV_NOINLINE __declspec(noinline)
#define ZRV_RETURN_ADDRESS() _ReturnAddress()
#else
#define ZRV_NOINLINE [[gnu::noinline]]
#define ZRV_RETURN_ADDRESS() __builtin_return_address(0)
#endif
