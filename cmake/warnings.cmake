# One interface target that carries the warning set; every target links it.
# ICV_WERROR turns the warnings into errors.
add_library(icv_warnings INTERFACE)
target_compile_options(icv_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${ICV_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>
  -Wshadow -Wconversion -Wsign-conversion)
