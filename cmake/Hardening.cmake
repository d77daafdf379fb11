# The hardening a distribution builds its programs with.
# Linux: stack protector, full RELRO with immediate binding, and _FORTIFY_SOURCE where the build
# optimises (it needs optimisation; the Debug builds of the sanitizer presets leave it out).
# Windows: the mingw-w64 linker marks every program for ASLR (DYNAMIC_BASE, HIGH_ENTROPY_VA) and
# DEP (NX_COMPAT) by default; the flags below say so explicitly, and tests/hardening checks both.
# Microsoft's linker sets the same three marks by default; they are said explicitly there too.
if(MSVC)
  add_link_options(/DYNAMICBASE /NXCOMPAT /HIGHENTROPYVA)
elseif(WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
else()
  add_compile_options(-fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
