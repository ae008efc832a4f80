# What the program installs, its packages, and the tests of what it installs.
#
# `cmake --install` puts exactly the program, its manual page, the bash, zsh and fish completion
# and the documentation (README, native handoff contract) under the prefix. Files that only the
# Debian package carries (copyright, changelog) belong to the component "debian", which a plain
# install leaves out. CPack builds orvane-elite_<version>_amd64.deb on Linux and
# orvane-elite-<version>-win64.zip (the .exe, README, contract and licence) for Windows.

include(GNUInstallDirs)

set(ORVANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-elite)
set(ORVANE_MAINTAINER "The orvane-zodir developers <maintainers@orvane-zodir.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

if(WIN32)
  # A zip is unpacked and run where it lies: everything sits beside the .exe.
  install(TARGETS orvane-elite RUNTIME DESTINATION .)
  install(FILES README.md docs/specs/native-handoff-contract.md LICENSE DESTINATION .)
else()
  install(TARGETS orvane-elite RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/orvane-elite.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completions/orvane-elite.bash DESTINATION share/bash-completion/completions
          RENAME orvane-elite)
  install(FILES completions/_orvane-elite DESTINATION share/zsh/vendor-completions)
  install(FILES completions/orvane-elite.fish DESTINATION share/fish/vendor_completions.d)
  install(FILES README.md docs/specs/native-handoff-contract.md DESTINATION ${ORVANE_DOC_DIR})

  configure_file(packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
  install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog
          DESTINATION ${ORVANE_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME orvane-elite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The orvane-zodir developers")
set(CPACK_PACKAGE_CONTACT ${ORVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private rooms with offline-made keys, over Waku")
set(CPACK_PACKAGE_DESCRIPTION
    "orvane-elite looks after small private rooms whose whole key material is made
offline by the room's creator. From one random room key it derives the room
id, topics, secrets and a six-digit SAS fingerprint by HKDF-SHA-256.
.
It generates, validates and imports room packages and join invites, exports
transport handoffs for a native messaging client, and keeps creator and
joiner records in a private local store. It sends and receives AES-256-GCM
encrypted messages and small files through the REST relay interface of a
Waku node, and seals one message or file into a blob and a separate key,
optionally left on a burn-after-read server.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME orvane-elite-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps finds what the binary links; the network commands open libcurl and
  # libcrypto with dlopen (libcurl.so.4 of the OpenSSL flavour, libcrypto.so.3), which it
  # cannot see.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libssl3")
  # Tab completion needs the bash-completion framework, which a minimal system lacks.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
  # One package from both components: the plain install and the Debian-only files.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
  # Debian compresses manual pages and changelogs; `cmake --install` leaves the page plain.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-finish.cmake)
  set(CPACK_ORVANE_STRIP ${CMAKE_STRIP})
endif()
include(CPack)

if(BUILD_TESTS AND NOT WIN32 AND NOT E2E_TOOL)
  find_program(GROFF groff)
  find_program(MAN man)
  if(GROFF AND MAN)
    add_test(NAME docs.man_page
             COMMAND ${CMAKE_SOURCE_DIR}/tests/docs/man_page_test.sh
                     ${CMAKE_SOURCE_DIR}/docs/orvane-elite.1 $<TARGET_FILE:orvane-elite>)
  else()
    message(WARNING "groff or man not found: the manual page test is not registered")
  endif()
  add_test(NAME docs.handoff_contract
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/docs/handoff_contract_test.py
                   $<TARGET_FILE:orvane-elite>
                   ${CMAKE_SOURCE_DIR}/docs/specs/native-handoff-contract.md
                   ${CMAKE_SOURCE_DIR}/tests/quiet-chambers/tests/fixtures/zodir_core_vectors_v1.json
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # The README's Quick start, run as written: two people on the local relay test net.
  find_program(NODE node)
  if(NODE)
    add_test(NAME docs.quick_start
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/quick_start_test.sh
                     ${CMAKE_SOURCE_DIR}/README.md $<TARGET_FILE:orvane-elite>
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(docs.quick_start PROPERTIES TIMEOUT 420)
    # The test net on its own, and two of its nodes in two network namespaces (root only).
    add_test(NAME net.wakunet
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/wakunet_test.sh
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(net.wakunet PROPERTIES TIMEOUT 420)
    add_test(NAME net.archive
             COMMAND ${NODE} --test ${CMAKE_SOURCE_DIR}/tests/net/archive_test.mjs
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(net.archive PROPERTIES TIMEOUT 240)
    add_test(NAME net.two_hosts
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/net/two_hosts_test.sh $<TARGET_FILE:orvane-elite>
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(net.two_hosts PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
    # The README's two-machine recipe with the test net, followed in two network namespaces.
    add_test(NAME docs.two_machines
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/docs/two_machines_test.sh
                     ${CMAKE_SOURCE_DIR}/README.md $<TARGET_FILE:orvane-elite>
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(docs.two_machines PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  else()
    message(WARNING "node not found: the README Quick start test is not registered")
  endif()
  add_test(NAME completion.bash
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completion/bash_completion_test.sh
                   ${CMAKE_SOURCE_DIR}/completions/orvane-elite.bash
                   $<TARGET_FILE:orvane-elite>)
endif()
