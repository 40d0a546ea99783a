# hardening.cmake: Debian's hardening flags, as dpkg-buildflags gives them
# with DEB_BUILD_MAINT_OPTIONS=hardening=+all, for every target built for
# Linux: the stack protector and stack clash protection, format checks,
# control-flow protection where the compiler has it, position-independent
# executables, and full RELRO (-z relro -z now, so that the dynamic
# relocations are read-only before main). _FORTIFY_SOURCE=2 needs the
# optimiser, so it is added to the optimised build types only (Release,
# RelWithDebInfo, MinSizeRel: what ships); -O0 Debug builds and builds of no
# type go without it, and so do the sanitizer and fuzz builds, whose
# interceptors it would hide. Off with -DCFGSNAP_HARDEN=OFF.
option(CFGSNAP_HARDEN "Build with Debian's hardening flags (Linux)" ON)
if(NOT CFGSNAP_HARDEN OR WIN32 OR CFGSNAP_SANITIZE OR CFGSNAP_FUZZ)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "CFGSNAP_HAS${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(LINKER:-z,relro LINKER:-z,now)
