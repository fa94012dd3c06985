# Linux on IBM Z: 64-bit, big-endian, plain char unsigned.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ICV_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
