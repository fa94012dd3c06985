# Shared part of the cross toolchains: Debian's cross compilers for
# ICV_CROSS_TRIPLE, the target's libraries under /usr/<triple>, and tests run
# through qemu-user with that directory as the target's root for libraries.
# With ICV_CROSS_CLANG, clang compiles for the triple instead, with the cross
# g++'s headers, libraries and linker.
set(CMAKE_SYSTEM_NAME Linux)
if(ICV_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${ICV_CROSS_TRIPLE})
  set(CMAKE_CXX_COMPILER_TARGET ${ICV_CROSS_TRIPLE})
else()
  set(CMAKE_C_COMPILER ${ICV_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${ICV_CROSS_TRIPLE}-g++)
endif()
set(CMAKE_NM ${ICV_CROSS_TRIPLE}-nm)
set(CMAKE_READELF ${ICV_CROSS_TRIPLE}-readelf)

# Host programs, target libraries and headers only.
set(CMAKE_FIND_ROOT_PATH /usr/${ICV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${ICV_CROSS_TRIPLE})

# Missing tools are named with the Debian package that brings them.
set(_icv_cross_packages "")
find_program(_icv_cross_cxx ${ICV_CROSS_TRIPLE}-g++ NO_CACHE)
if(NOT _icv_cross_cxx)
  list(APPEND _icv_cross_packages "g++-${ICV_CROSS_TRIPLE} (for ${ICV_CROSS_TRIPLE}-g++)")
endif()
find_program(_icv_cross_qemu qemu-${CMAKE_SYSTEM_PROCESSOR} NO_CACHE)
if(NOT _icv_cross_qemu)
  list(APPEND _icv_cross_packages "qemu-user (for qemu-${CMAKE_SYSTEM_PROCESSOR})")
endif()
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  list(APPEND _icv_cross_packages "googletest (for /usr/src/googletest)")
endif()
if(_icv_cross_packages)
  list(JOIN _icv_cross_packages ", " _icv_cross_packages)
  message(FATAL_ERROR "The cross build for ${ICV_CROSS_TRIPLE} needs the Debian "
          "packages ${_icv_cross_packages}: "
          "bash scripts/setup.sh cross-${CMAKE_SYSTEM_PROCESSOR} installs them.")
endif()
