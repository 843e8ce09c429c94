# Installation and the Debian package: the server and tools in bin/, the manual pages in
# share/man, the service unit where systemd looks for it, the docs in share/doc/qel.
include(GNUInstallDirs)

find_program(SCDOC scdoc)
set(QEL_MAN_PAGES qel-statd.8 qel-stat.1 qel-phones.1 qel-bench.1)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND QEL_MAN_PAGES qel-exporter.1)
endif()
if(SCDOC)
  foreach(page IN LISTS QEL_MAN_PAGES)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${source} > ${output}
      DEPENDS ${source} VERBATIM)
    list(APPEND QEL_MAN_OUTPUTS ${output})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${QEL_MAN_OUTPUTS})
else()
  message(WARNING "scdoc not found: the manual pages are not built")
endif()

install(FILES ${PROJECT_BINARY_DIR}/completions/qel-stat ${PROJECT_BINARY_DIR}/completions/qel-phones
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES packaging/qel-statd.service DESTINATION lib/systemd/system)
if(NOT CMAKE_CROSSCOMPILING)
  install(FILES packaging/qel-exporter.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_BINARY_DIR}/completions/qel-exporter
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
install(FILES README.md docs/benchmarks.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME qel-statd)
set(CPACK_PACKAGE_VENDOR "qel")
set(CPACK_PACKAGE_CONTACT "qel developers <qel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "statistics and control server of the client emulator, with its tools")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
include(CPack)
