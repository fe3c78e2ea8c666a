# Installing and packaging: the binary in bin/, the systemd unit, its
# sysusers entry, an example environment file and the price data set; `cpack -G DEB` builds a
# Debian package whose dependencies come from the libraries the binary links.
include(GNUInstallDirs)

# Installing and packaging take what is built (`cmake --build build --target
# quib-proxy` is enough) instead of building every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QUIB_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_LIBDIR}/systemd/system" CACHE STRING
    "Directory for the systemd unit, relative to the install prefix")
set(QUIB_SYSUSERS_DIR "${CMAKE_INSTALL_LIBDIR}/sysusers.d" CACHE STRING
    "Directory for the sysusers entry, relative to the install prefix")
# GNUInstallDirs gives lib/<multiarch> on Debian for libraries; units and
# sysusers entries belong in plain lib/.
if(QUIB_SYSTEMD_UNIT_DIR MATCHES "^lib/.+/systemd")
  set(QUIB_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "" FORCE)
  set(QUIB_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "" FORCE)
endif()

install(TARGETS quib-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quib-proxy.sysusers
        DESTINATION ${QUIB_SYSUSERS_DIR} RENAME quib-proxy.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quib-proxy.env.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quib-proxy)
# The price data set the usage report and the metrics price completions with.
install(FILES ${PROJECT_SOURCE_DIR}/data/prices/data_slim.json ${PROJECT_SOURCE_DIR}/data/prices/LICENSE
              ${PROJECT_SOURCE_DIR}/data/prices/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quib-proxy/prices)
# The unit names the binary by its installed path, which is known only at
# install time (`cmake --install --prefix` and cpack choose it then).
install(CODE "
  set(QUIB_UNIT_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quib-proxy\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/quib-proxy.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/quib-proxy.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/quib-proxy.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUIB_SYSTEMD_UNIT_DIR}\")
")

set(CPACK_PACKAGE_NAME quib-proxy)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "quib-proxy maintainers <quib-proxy@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local HTTPS egress proxy that meters LLM API use")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time (reporter/src/curl_api.cpp), so dpkg-shlibdeps
# does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
