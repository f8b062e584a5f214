# Cross-compiles the Windows x86-64 build with Debian's mingw-w64 (the posix
# thread model, which std::thread and std::mutex need). Everything is linked
# statically, so the executables import nothing but system DLLs. The unit
# tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR (set by the top
# CMakeLists, which knows the build folder that holds the wine prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KVT_MINGW_TRIPLE}-windres)

# Libraries Debian does not package for mingw-w64, built from Debian's source
# packages by scripts/build-mingw-lib.sh (which scripts/setup.sh runs).
set(KVT_MINGW_PREFIX /opt/kvt-mingw)

# Headers and libraries come only from the mingw trees, never from the host's
# /usr/include or /usr/lib; programs (windres, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KVT_MINGW_TRIPLE} ${KVT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The -dev packages ship both libfoo.a and the import library libfoo.dll.a;
# only the static one keeps the executables free of extra DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
# pkg-config must not hand out the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KVT_MINGW_TRIPLE}/lib/pkgconfig:${KVT_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Optimised as the Linux release build is, without the symbol tables that
# would triple the size of a statically linked executable.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
