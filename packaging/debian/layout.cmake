# Lays out the files that `cpack -G DEB` staged as Debian's policy asks, before
# the package is made of them (scripts/setup.sh package passes it as
# CPACK_PRE_BUILD_SCRIPTS): the manual pages compressed, zsh's completions
# where Debian's zsh looks for packages' completions, the copyright file and
# the compressed changelog in place of the licence, and every file and folder
# with the standard modes whatever umask the build ran under.
cmake_minimum_required(VERSION 3.20)

set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT EXISTS "${usr}/bin/pictitle")
  message(FATAL_ERROR "layout.cmake: no ${usr}/bin/pictitle staged")
endif()

# The changelog's newest entry is the package's version.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^pictitle \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not "
                      "${CPACK_PACKAGE_VERSION}: ${top}")
endif()

# gzip -n leaves out the name and time, so the package is reproducible.
function(compress from to)
  execute_process(COMMAND gzip -9nc "${from}" OUTPUT_FILE "${to}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "layout.cmake: gzip ${from}: ${status}")
  endif()
endfunction()

foreach(page pictitle.1 pictitle-undo.1)
  compress("${usr}/share/man/man1/${page}" "${usr}/share/man/man1/${page}.gz")
  file(REMOVE "${usr}/share/man/man1/${page}")
endforeach()

file(MAKE_DIRECTORY "${usr}/share/zsh/vendor-completions")
foreach(completion _pictitle _pictitle-undo)
  file(RENAME "${usr}/share/zsh/site-functions/${completion}"
       "${usr}/share/zsh/vendor-completions/${completion}")
endforeach()
file(REMOVE_RECURSE "${usr}/share/zsh/site-functions")

file(REMOVE "${doc}/LICENSE")
configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright" "${doc}/copyright" COPYONLY)
compress("${CMAKE_CURRENT_LIST_DIR}/changelog" "${doc}/changelog.gz")

# Under a umask such as 0002 the staged folders are group-writable.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "layout.cmake: chmod: ${status}")
endif()
