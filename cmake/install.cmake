# The licence, installed with the documentation, and the bridge's
# registration with glibc for an install into the system's own prefix (the
# Debian packages, built from debian/, turn it on).

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# With ICV_GLIBC_REGISTRATION the install also registers the bridge with
# glibc: a module list in glibc's gconv-modules.d, <libdir>/gconv under the
# install prefix. Only the package, whose prefix is the system's own, should
# do that. The list names the bridge relative to glibc's gconv directory
# ("../icv/icv-gconv"): glibc's cache, gconv-modules.cache, keeps each module
# as that directory joined with the name from the list, absolute or not.
option(ICV_GLIBC_REGISTRATION
       "Install a module list for the bridge into glibc's gconv-modules.d" OFF)
set(ICV_GLIBC_GCONV_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/gconv")
if(ICV_GLIBC_REGISTRATION)
  if(NOT TARGET icv_gconv)
    message(FATAL_ERROR "ICV_GLIBC_REGISTRATION needs the glibc bridge")
  endif()
  if(NOT EXISTS "${ICV_GLIBC_GCONV_DIR}/gconv-modules" AND
     NOT EXISTS "${ICV_GLIBC_GCONV_DIR}/gconv-modules.d")
    message(FATAL_ERROR "ICV_GLIBC_REGISTRATION: ${ICV_GLIBC_GCONV_DIR} is "
            "not glibc's gconv directory (set CMAKE_INSTALL_PREFIX to /usr)")
  endif()
  file(RELATIVE_PATH _icv_bridge_from_gconv "${ICV_GLIBC_GCONV_DIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}/icv/${ICV_BRIDGE_NAME}")
  # After the bridge's own install rules: the modules are in place.
  install(CODE "
    set(_icv_lib \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    set(_icv_conf \"\${_icv_lib}/gconv/gconv-modules.d/${ICV_BRIDGE_NAME}.conf\")
    file(MAKE_DIRECTORY \"\${_icv_lib}/gconv/gconv-modules.d\")
    message(STATUS \"Listing: \${_icv_conf}\")
    execute_process(COMMAND \"$<TARGET_FILE:icv_gconv_modules>\"
                            \"\${_icv_lib}/icv\" \"\${_icv_conf}\"
                            \"${_icv_bridge_from_gconv}\"
                    RESULT_VARIABLE _icv_rc)
    if(NOT _icv_rc EQUAL 0)
      message(FATAL_ERROR \"icv-gconv-modules failed for \${_icv_conf}\")
    endif()
  ")
endif()
