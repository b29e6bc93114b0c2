# Cross-compiling for Windows (x86-64) with Debian's MinGW-w64 (the posix
# threads variant: std::mutex and std::thread need it).  Programs run
# through Wine, also under ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
# Static: a Wine prefix has no libstdc++ or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# The cross-built dependencies: -DBRAKMOR_MINGW_PREFIX=<what scripts/windows-deps prints>.
if(BRAKMOR_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${BRAKMOR_MINGW_PREFIX})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRAKMOR_MINGW_PREFIX)
endif()
