# Run by CPack on the staged files of the Debian package, before it is built, to give them the
# form Debian ships: manual pages and changelogs compressed with gzip -9n (no name, no time
# stamp, so the package is the same from one build to the next), and the program stripped of
# the compiler's notes as well as its symbols.
file(GLOB_RECURSE all_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(staged ${all_staged})
list(FILTER staged INCLUDE REGEX "/share/man/man[18]/[^/]+\\.[18]$|/share/doc/[^/]+/changelog$")
if(NOT staged)
  message(FATAL_ERROR "no manual page or changelog under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(path IN LISTS staged)
  execute_process(COMMAND gzip -9nf ${path} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${path}")
  endif()
endforeach()

set(programs ${all_staged})
list(FILTER programs INCLUDE REGEX "/s?bin/[^/]+$")
if(NOT programs)
  message(FATAL_ERROR "no program under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(path IN LISTS programs)
  execute_process(COMMAND ${CPACK_ORVANE_STRIP} --remove-section=.comment --remove-section=.note
                          ${path} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${path}")
  endif()
endforeach()
