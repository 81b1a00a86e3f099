# Run by CPack once the package's files are staged: the program's debug
# symbols go into a file beside the package (orvelle-<version>.debug, found by
# the program's build ID), and the packaged program is stripped as Debian
# strips programs. CPack's own debug-symbol package is not used: CMake 3.25
# writes its md5sums with the build folder's absolute paths.
set(program "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/orvelle")
set(symbols "${CPACK_PACKAGE_DIRECTORY}/orvelle-${CPACK_PACKAGE_VERSION}.debug")
execute_process(COMMAND "${CPACK_ORVELLE_OBJCOPY}" --only-keep-debug "${program}" "${symbols}"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_ORVELLE_STRIP}" --remove-section=.comment --remove-section=.note
    "${program}" COMMAND_ERROR_IS_FATAL ANY)
