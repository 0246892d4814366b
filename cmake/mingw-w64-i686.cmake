# Windows on 32-bit x86.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(POMRA_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
