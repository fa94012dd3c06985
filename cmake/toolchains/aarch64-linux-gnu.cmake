# Linux on 64-bit Arm: little-endian, plain char unsigned.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ICV_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
