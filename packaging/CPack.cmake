# The Debian package of the service: `cmake --build build --target package` writes
# build/kesto-server_<version>_<arch>.deb. Included at the end of the top-level CMakeLists.txt,
# once the kesto-server target exists.
#
# Layout (paths inside the package, installed below "/"):
#   /usr/bin/kesto-server                       the program; both pages are compiled into it
#   /etc/kesto-server/kesto-server.yaml         configuration (conffile, 0640 root:kesto-server)
#   /lib/systemd/system/kesto-server.service    the unit (Debian 12 keeps units below /lib)
#   /usr/share/man/man1/kesto-server.1.gz, /usr/share/doc/kesto-server/{copyright,changelog.gz}
# The account, the log folder /var/log/kesto-server and the file permissions are made by the
# maintainer scripts beside this file.

set(KESTO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTO_PACKAGING_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KESTO_PACKAGING_BUILD_DIR})

# The package version is the release's version text without its "v" (v3.0.5 → 3.0.5).
string(REGEX REPLACE "^v" "" KESTO_DEB_VERSION "${KESTO_VERSION}")
set(KESTO_PACKAGE_MAINTAINER "Quorvel platform developers <kesto-server@quorvel.com>"
  CACHE STRING "Maintainer field of the Debian package")

# Inside the package the paths are absolute system paths.
install(TARGETS kesto-server RUNTIME DESTINATION usr/bin)
install(FILES ${KESTO_PACKAGING_DIR}/kesto-server.yaml DESTINATION etc/kesto-server)
install(FILES ${KESTO_PACKAGING_DIR}/kesto-server.service DESTINATION lib/systemd/system)

# Debian wants the manual page and the changelog compressed without a time stamp (gzip -n).
# The changelog's date is the build's (SOURCE_DATE_EPOCH when set, for a reproducible build).
string(TIMESTAMP KESTO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTO_PACKAGE_MAINTAINER}")
configure_file(${KESTO_PACKAGING_DIR}/changelog.in ${KESTO_PACKAGING_BUILD_DIR}/changelog @ONLY)
foreach(pair "changelog;${KESTO_PACKAGING_BUILD_DIR}/changelog" "kesto-server.1;${KESTO_PACKAGING_DIR}/kesto-server.1")
  list(GET pair 0 name)
  list(GET pair 1 source)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${source} OUTPUT_FILE ${KESTO_PACKAGING_BUILD_DIR}/${name}.gz
    RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KESTO_PACKAGING_DIR}/changelog.in ${KESTO_PACKAGING_DIR}/kesto-server.1)
install(FILES ${KESTO_PACKAGING_BUILD_DIR}/kesto-server.1.gz DESTINATION usr/share/man/man1)
install(FILES ${KESTO_PACKAGING_DIR}/copyright ${KESTO_PACKAGING_BUILD_DIR}/changelog.gz
  DESTINATION usr/share/doc/kesto-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesto-server)
set(CPACK_PACKAGE_VERSION ${KESTO_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_FILE_PREFIX "")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CONTACT "${KESTO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${KESTO_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fuel-business service of the Quorvel IoT platform")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Accepts the capacity tables of oil tanks over HTTP and stores them in MongoDB,
converts the live level readings of the tanks on the message bus (MQTT or
RabbitMQ) into volume and mass, and refreshes its caches from the platform's
REST services and Redis. Runs as the systemd service kesto-server.")
# Dependencies: the libraries the program links, computed by dpkg-shlibdeps, and adduser for
# the account made by postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${KESTO_PACKAGING_DIR}/conffiles ${KESTO_PACKAGING_DIR}/postinst
  ${KESTO_PACKAGING_DIR}/prerm ${KESTO_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Only the package layout above; nothing of the source tree.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

