# The Debian package, and what it holds besides the two programs and their
# manual pages (installed in tools/): the licence, as Debian's copyright file.

set(TOTEM_PACKAGE_NAME totemiba-test)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOTEM_PACKAGE_NAME}
        RENAME copyright)

# cpack -G DEB in the build tree makes totemiba-test_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME ${TOTEM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the totemiba-test authors")
set(CPACK_PACKAGE_CONTACT "the totemiba-test authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check InfiniBand multicast with the cluster engine's transport")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
totemiba-test -i ADDRESS brings up the cluster engine's unreliable-datagram
multicast transport on the RDMA interface that carries ADDRESS, joins a
multicast group through the RDMA connection manager, sends one test message
and traces every step, event, completion and delivered message.
totemiba-check -i ADDRESS runs on every host of a cluster at once and gives
a verdict on who hears whom over the group, with loss and round trips per
peer, as text or JSON.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (libibverbs1, librdmacm1, libc6) from the binary's
# own references, as dpkg-shlibdeps (dpkg-dev) computes them; named here
# when it is missing, as CPack would leave them out without a word. The verbs
# provider that drives the adapter is a recommendation.
find_program(TOTEM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOTEM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libibverbs1 (>= 1.1.6), librdmacm1 (>= 1.0.15)")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ibverbs-providers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rdmacm-utils, ibverbs-utils")
include(CPack)
