# cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DOUTPUT=... -P WriteVersion.cmake
# Writes the version header of the build: the project's version and the git revision it was
# built from ("1.0.0+g85e0fd9c41a2", "-dirty" when the work tree had changes, no revision
# outside a git checkout). The file is rewritten only when the text changes.
set(version ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND revision)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(version "${version}+g${revision}")
    if(changes)
      set(version "${version}-dirty")
    endif()
  endif()
endif()
set(text "#pragma once\n// Written by cmake/WriteVersion.cmake at build time.\n#define VCA_PLUGIN_VERSION \"${version}\"\n#define VCA_PLUGIN_ARCHITECTURE \"${ARCHITECTURE}\"\n")
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
