# Linux on 64-bit Arm, compiled by clang: as aarch64-linux-gnu.cmake.
set(ICV_CROSS_CLANG ON)
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
