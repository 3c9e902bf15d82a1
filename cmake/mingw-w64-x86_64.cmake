# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model).
# BRENVO_WIN_DEPS names the prefix where scripts/install-deps-windows.sh put
# OpenSSL, fmt and GoogleTest built for mingw64, with Boost's headers exposed
# alone. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENVO_CROSS x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENVO_CROSS}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENVO_CROSS}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENVO_CROSS}-windres)
set(CMAKE_AR ${BRENVO_CROSS}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRENVO_CROSS}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${BRENVO_CROSS}-strip CACHE FILEPATH "")

if(NOT BRENVO_WIN_DEPS AND DEFINED ENV{BRENVO_WIN_DEPS})
  set(BRENVO_WIN_DEPS "$ENV{BRENVO_WIN_DEPS}")
endif()
set(BRENVO_WIN_DEPS "${BRENVO_WIN_DEPS}" CACHE PATH "Prefix of the mingw64 builds of OpenSSL, fmt and GoogleTest")

set(CMAKE_FIND_ROOT_PATH /usr/${BRENVO_CROSS})
if(BRENVO_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${BRENVO_WIN_DEPS})
  set(OPENSSL_ROOT_DIR ${BRENVO_WIN_DEPS})
  set(Boost_INCLUDE_DIR ${BRENVO_WIN_DEPS}/include)
  set(Boost_NO_BOOST_CMAKE ON)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2, as the Linux build: at -O3 GCC 12 warns of overlapping copies inside
# std::string that cannot happen.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine through a wrapper that gives a program that Wine could
# not start, or whose test listing failed, a second try and shows the first.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-run.sh)
