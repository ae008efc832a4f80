# What the program installs, its packages, and the tests of what it installs.
#
# `cmake --install` puts exactly the program, its manual page, the bash, zsh and fish completion
# and the documentation (README, native handoff contract) under the prefix. Files that only the
# Debian package carries (copyright, changelog) belong to the component "debian", which a plain
# install leaves out. CPack builds orvane-elite_<version>_amd64.deb on Linux and
# orvane-elite-<version>-win64.zip (the .exe, README, contract and licence) for Windows.
#
# The burn-after-read server is a package of its own, orvane-burnd_<version>_amd64.deb, from the
# same CPack run: its files belong to the components "burnd" and "burnd_debian", so the client's
# package never grows a server, nor the server's a client.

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

  # The server: a daemon, so in sbin with its page in section 8, and a systemd unit that runs it
  # as a user of its own. Debian 12 looks for units of packages under /lib/systemd/system, a
  # path outside any prefix: so the server is left out of a plain install and goes only into
  # its package (or `cmake --install build --component burnd`, as root).
  set(BURND_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane-burnd)
  install(TARGETS orvane-burnd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT burnd EXCLUDE_FROM_ALL)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/orvane-burnd.8)
    install(FILES docs/orvane-burnd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
            COMPONENT burnd EXCLUDE_FROM_ALL)
  endif()
  install(FILES packaging/systemd/orvane-burnd.service DESTINATION /lib/systemd/system
          COMPONENT burnd EXCLUDE_FROM_ALL)
  install(FILES packaging/redis/orvane-burnd-redis.conf DESTINATION ${BURND_DOC_DIR}/examples
          COMPONENT burnd EXCLUDE_FROM_ALL)
  configure_file(packaging/debian/orvane-burnd.changelog.in
                 ${CMAKE_BINARY_DIR}/debian/orvane-burnd/changelog @ONLY)
  install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/debian/orvane-burnd/changelog
          DESTINATION ${BURND_DOC_DIR} COMPONENT burnd_debian EXCLUDE_FROM_ALL)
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
  set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4, libssl3")
  # Tab completion needs the bash-completion framework, which a minimal system lacks.
  set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "bash-completion")
  # Two packages, one per group of components: the client (the plain install and its
  # Debian-only files) and the server (its own two).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL Unspecified debian burnd burnd_debian)
  set(CPACK_COMPONENT_UNSPECIFIED_GROUP client)
  set(CPACK_COMPONENT_DEBIAN_GROUP client)
  set(CPACK_COMPONENT_BURND_GROUP server)
  set(CPACK_COMPONENT_BURND_DEBIAN_GROUP server)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME orvane-elite)
  # Each package's summary is the first line of its own description: CPack would put the one
  # summary of the project on both.
  set(CPACK_DEBIAN_CLIENT_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvane-burnd)
  set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
  # dpkg-shlibdeps finds libmicrohttpd, SQLite and hiredis; Redis itself is a choice.
  set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "redis-server")
  set(CPACK_DEBIAN_SERVER_DESCRIPTION "burn-after-read server for orvane-elite's sealed blobs
orvane-burnd keeps the encrypted blobs that orvane-elite seals and hands
each one out once: the first retrieval removes it in one atomic, durable
step, and later readers learn that it was read. It stores on SQLite, or on
Redis for several servers sharing one store, keeps only hashes of the ids,
refuses link previews, and limits sizes, time to live, storage and rates
per client. A hardened systemd unit runs it under a user of its own.")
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
                     $<TARGET_FILE:orvane-burnd>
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
