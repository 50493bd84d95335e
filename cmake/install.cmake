# What is installed besides the two programs and their manual pages (those
# in tools/): the matrix of the checks' results, as totemiba-fabric-matrix
# with its page, and the licence where Debian keeps it. The Debian package
# (debian/, dpkg-buildpackage) installs exactly this tree.

# The matrix script with the project's version written in (its --version;
# a checkout's copy reads it from this tree's CMakeLists.txt): the file the
# tests run and the one installed.
set(TOTEM_FABRIC_MATRIX ${PROJECT_BINARY_DIR}/scripts/totemiba-fabric-matrix)
configure_file(${PROJECT_SOURCE_DIR}/scripts/fabric-matrix ${TOTEM_FABRIC_MATRIX} @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${TOTEM_FABRIC_MATRIX} DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/totemiba-fabric-matrix.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/totemiba-test
        RENAME copyright)
