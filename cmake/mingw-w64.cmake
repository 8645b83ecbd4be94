# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# compilers, so std::thread works) against the static libraries that
# scripts/windows-deps.sh builds:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Programs are found on the build machine; libraries, headers, CMake packages
# and pkg-config files only in the libraries' prefix and the MinGW sysroot,
# so nothing of the Linux system's own libraries leaks into the build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The same default as scripts/windows-deps.sh, which takes the same variable
# from the environment.
if(DEFINED ENV{VELLORA_WINDOWS_DEPS} AND NOT "$ENV{VELLORA_WINDOWS_DEPS}" STREQUAL "")
  set(_vellora_deps_default "$ENV{VELLORA_WINDOWS_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_vellora_deps_default "$ENV{XDG_CACHE_HOME}/vellora/windows-deps")
else()
  set(_vellora_deps_default "$ENV{HOME}/.cache/vellora/windows-deps")
endif()
set(VELLORA_WINDOWS_DEPS "${_vellora_deps_default}"
    CACHE PATH "Folder of the Windows libraries built by scripts/windows-deps.sh")
# try_compile projects read this file again without the cache; hand them the
# folder chosen here, or a -D given on the command line would be lost there.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLORA_WINDOWS_DEPS)
set(_vellora_prefix "${VELLORA_WINDOWS_DEPS}/prefix")

set(CMAKE_FIND_ROOT_PATH "${_vellora_prefix}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build machine's pkg-config, reading the prefix's files and nothing else:
# a Linux .pc file would add -I/usr/include and glibc's headers with it.
set(ENV{PKG_CONFIG_LIBDIR} "${_vellora_prefix}/lib/pkgconfig:${_vellora_prefix}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: without these it would need the compiler's
# libstdc++-6.dll, libgcc_s_seh-1.dll and libwinpthread-1.dll beside it. The
# prefix's lib folder is on the linker's path as /usr/lib is on Linux, where
# qpdf's CMake package finds the libraries it names bare ("z", "jpeg").
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -L${_vellora_prefix}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -L${_vellora_prefix}/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -L${_vellora_prefix}/lib")

# Test programs run under Wine, so gtest_discover_tests and try_run work.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
