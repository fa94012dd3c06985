# Shared part of the cross toolchains: Debian's cross compilers for
# ICV_CROSS_TRIPLE, the target's libraries under /usr/<triple>, and tests run
# through qemu-user with that directory as the target's root for libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ICV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ICV_CROSS_TRIPLE}-g++)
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
