# ICV_SANITIZE applies the named sanitizers to every target of the build.
if(ICV_SANITIZE)
  set(_icv_san_flags -fsanitize=${ICV_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  add_compile_options(${_icv_san_flags} -g)
  add_link_options(${_icv_san_flags})
endif()
