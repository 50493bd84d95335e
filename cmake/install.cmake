# What is installed besides the two programs and their manual pages (those
# in tools/): the matrix of the checks' results, as totemiba-fabric-matrix
# with its page, and the licence where Debian keeps it. The Debian package
# (debian/, dpkg-buildpackage) installs exactly this tree.

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/fabric-matrix
        DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME totemiba-fabric-matrix)
install(FILES ${PROJECT_SOURCE_DIR}/man/totemiba-fabric-matrix.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/totemiba-test
        RENAME copyright)
