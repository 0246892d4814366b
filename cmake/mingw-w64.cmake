# Cross-building for Windows with Debian's mingw-w64 (the posix thread model,
# which gives the C++ library its threads and mutexes). Included by the
# toolchain file of each architecture after it sets POMRA_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${POMRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${POMRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${POMRA_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${POMRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
