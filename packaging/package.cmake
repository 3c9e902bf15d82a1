# "cpack" (make package) turns what "cmake --install" puts below the prefix
# into a Debian package. Configure the build for it with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the unit's ExecStart and the zsh
# completion's folder are the ones of a Debian system.

# The maintainer is the one of the newest changelog entry, which the package
# carries too: one place to change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" CPACK_DEBIAN_PACKAGE_MAINTAINER "${changelog_trailer}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvo-proxy)
set(CPACK_PACKAGE_VENDOR "the brenvo-proxy developers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local plain-TCP endpoints for Brenvo CTF challenge instances")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Brenvo CTF puts every TCP challenge instance behind a TLS gateway that routes
by server name (SNI), while players' tools (nc, pwntools, scripts) speak plain
TCP. brenvo-proxy runs a daemon that keeps one listener on 127.0.0.1 per
registered challenge hostname and relays each connection to the gateway over
verified TLS, both directions half-closed independently.

The add, list and remove commands register and drop targets; targets and their
local ports are kept across restarts. The package includes completion for
bash, zsh and fish, and a systemd user unit for the daemon.]])
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The gateway's certificate is checked against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
