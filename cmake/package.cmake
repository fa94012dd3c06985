# The licence, installed with the documentation, and the Debian package that
# CPack builds from the install rules (the "package" presets: prefix /usr, so
# that the libraries land in lib/<multiarch>):
#   cmake --workflow --preset package    # build/package/icv_<version>_<arch>.deb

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

# The Debian copyright file in the machine-readable format, its licence text
# taken from LICENSE (blank lines become " .").
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _icv_license)
string(REGEX REPLACE "\n+$" "" _icv_license "${_icv_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n+" _ "${_icv_license}")
set(_icv_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n+" "" _icv_license
       "${_icv_license}")
string(REPLACE "\n\n" "\n.\n" _icv_license "${_icv_license}")
string(REPLACE "\n" "\n " _icv_license "${_icv_license}")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${_icv_holder}
License: Expat
 ${_icv_license}
")
install(FILES "${PROJECT_BINARY_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The maintainer scripts: one script, as postinst and as postrm.
foreach(_icv_script postinst postrm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/gconv-cache.in"
                 "${PROJECT_BINARY_DIR}/packaging/${_icv_script}" @ONLY)
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the icv authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UTF-32 to UTF-16BE conversion modules, icvconv and a glibc iconv bridge")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The install rules run with the package's prefix and the staging directory
# as DESTDIR, as in "DESTDIR=dir cmake --install": the bridge's list names
# the bridge under CMAKE_INSTALL_PREFIX, which must be the package's /usr,
# never the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(ICV_PACKAGE_MAINTAINER "the icv authors <icv@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ICV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Loadable conversion modules from UTF-32 (big- or little-endian by default,
a byte-order mark deciding) to UTF-16BE, the host library that loads and
drives them (C++ and C), the command-line converter icvconv, and a bridge
through which glibc's iconv, in every program, converts with them.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/postinst"
    "${PROJECT_BINARY_DIR}/packaging/postrm")
# Scripts 0755, other control files 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
