# The fuzz targets, one a file fuzz/<name>_fuzz.cpp with its seed corpus in
# fuzz/corpus/<name>_fuzz. With clang's libFuzzer they are fuzzers;
# otherwise, and for the CTest replay of the seed corpora, they get a main
# that runs the inputs given.
file(GLOB ICV_FUZZ_TARGETS CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp")
list(TRANSFORM ICV_FUZZ_TARGETS REPLACE "^.*/([^/]*)\\.cpp$" "\\1")
list(SORT ICV_FUZZ_TARGETS)

# icv_add_fuzz_target(<executable> <fuzz target name> [LIBFUZZER])
function(icv_add_fuzz_target exe name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "LIBFUZZER" "" "")
  set(dir "${PROJECT_SOURCE_DIR}/fuzz")
  add_executable(${exe} "${dir}/${name}.cpp")
  target_include_directories(${exe} PRIVATE
    "${dir}" "${PROJECT_SOURCE_DIR}/tests/verify")
  target_link_libraries(${exe} PRIVATE icv_test_loader)
  if(arg_LIBFUZZER)
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${exe} PRIVATE "${dir}/replay_main.cpp")
  endif()
  add_dependencies(${exe} icv_test_modules)
endfunction()
