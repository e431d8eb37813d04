# Read by cpack as it makes each package (CPACK_PROJECT_CONFIG_FILE). For the
# source tarball, it stages exactly the files git tracks, as they are in the
# working tree, and packs that copy: nothing untracked (a build folder, a
# renamed photo, a scratch file) reaches a release, whatever the ignore list
# says. Outside a git checkout the tree is packed as it is, less
# CPACK_SOURCE_IGNORE_FILES; in one, git must be installed.
if(NOT CPACK_INSTALLED_DIRECTORIES)
  return()  # a binary package: made from the install rules
endif()
list(GET CPACK_INSTALLED_DIRECTORIES 0 pictitle_source)
if(NOT EXISTS "${pictitle_source}/.git")
  message(STATUS "${pictitle_source} is no git checkout: packing the tree as it is")
  return()
endif()
# In a checkout only git knows which files are tracked: without it, packing
# the tree would take in whatever lies there.
find_program(PICTITLE_GIT git)
if(NOT PICTITLE_GIT)
  message(FATAL_ERROR "${pictitle_source} is a git checkout, but git is not "
                      "installed: install git to pack the files it tracks")
endif()
execute_process(
  COMMAND "${PICTITLE_GIT}" -c core.quotePath=false ls-files --cached
  WORKING_DIRECTORY "${pictitle_source}"
  OUTPUT_VARIABLE pictitle_tracked
  RESULT_VARIABLE pictitle_status)
if(NOT pictitle_status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${pictitle_source}")
endif()
get_filename_component(pictitle_stage "${CPACK_OUTPUT_CONFIG_FILE}" DIRECTORY)
set(pictitle_stage "${pictitle_stage}/tracked-sources")
file(REMOVE_RECURSE "${pictitle_stage}")
file(MAKE_DIRECTORY "${pictitle_stage}")
string(REPLACE "\n" ";" pictitle_tracked "${pictitle_tracked}")
foreach(pictitle_file IN LISTS pictitle_tracked)
  if(pictitle_file STREQUAL "")
    continue()
  endif()
  # git quotes a name it cannot print as it is; a list cannot hold a ';'.
  if(pictitle_file MATCHES "^\"|;")
    message(FATAL_ERROR "tracked file with a name the tarball step cannot take: ${pictitle_file}")
  endif()
  if(NOT EXISTS "${pictitle_source}/${pictitle_file}"
     AND NOT IS_SYMLINK "${pictitle_source}/${pictitle_file}")
    continue()  # deleted in the working tree
  endif()
  get_filename_component(pictitle_dir "${pictitle_stage}/${pictitle_file}" DIRECTORY)
  file(COPY "${pictitle_source}/${pictitle_file}" DESTINATION "${pictitle_dir}")
endforeach()
set(CPACK_INSTALLED_DIRECTORIES "${pictitle_stage};/")
# The ignore list matches full paths, and the stage lies in a build folder.
set(CPACK_IGNORE_FILES "")
