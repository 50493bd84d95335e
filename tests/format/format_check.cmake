# cmake -DCLANG_FORMAT=PROGRAM -DSOURCE_DIR=DIR [-DGIT=PROGRAM] -P format_check.cmake
# Fails naming each C++ file of DIR that PROGRAM (--dry-run -Werror) would
# lay out otherwise, and the command that lays them out. The files: in a git
# checkout, those that git tracks or would (new, not ignored); elsewhere (a
# source package) every *.cpp and *.h under DIR outside hidden folders and
# build trees (folders holding a CMakeCache.txt).

set(files "")
if(GIT)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} -c core.quotePath=false
            ls-files --cached --others --exclude-standard -- *.cpp *.h
    RESULT_VARIABLE status
    OUTPUT_VARIABLE listed
    ERROR_QUIET)
  if(status EQUAL 0)
    string(REGEX REPLACE "\n$" "" listed "${listed}")
    string(REPLACE "\n" ";" files "${listed}")
  endif()
endif()
if(NOT files)
  file(GLOB_RECURSE caches RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/CMakeCache.txt)
  set(build_trees "")
  foreach(cache IN LISTS caches)
    get_filename_component(tree ${cache} DIRECTORY)
    if(tree)
      list(APPEND build_trees ${tree})
    endif()
  endforeach()
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
  foreach(file IN LISTS found)
    if(file MATCHES "(^|/)\\.")
      continue()
    endif()
    set(built FALSE)
    foreach(tree IN LISTS build_trees)
      string(FIND "${file}" "${tree}/" at)
      if(at EQUAL 0)
        set(built TRUE)
        break()
      endif()
    endforeach()
    if(NOT built)
      list(APPEND files ${file})
    endif()
  endforeach()
endif()
list(SORT files)

set(checked 0)
set(differ "")
foreach(file IN LISTS files)
  # Tracked but deleted in the working tree.
  if(NOT EXISTS ${SOURCE_DIR}/${file})
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(
    COMMAND ${CLANG_FORMAT} --dry-run -Werror ${file}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status
    OUTPUT_QUIET
    ERROR_VARIABLE said)
  if(status EQUAL 0)
    continue()
  endif()
  if(NOT said MATCHES "code should be clang-formatted")
    message(FATAL_ERROR "${CLANG_FORMAT} could not check ${file} (status ${status}):\n${said}")
  endif()
  list(APPEND differ ${file})
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no C++ file found in ${SOURCE_DIR}")
endif()
if(differ)
  list(LENGTH differ count)
  list(JOIN differ "\n  " named)
  list(JOIN differ " " args)
  get_filename_component(program ${CLANG_FORMAT} NAME)
  message(FATAL_ERROR
    "${count} of ${checked} C++ files differ from the layout of .clang-format:\n  ${named}\n"
    "Lay them out with:\n  cd ${SOURCE_DIR} && ${program} -i ${args}\n")
endif()
message(STATUS "${checked} C++ files as .clang-format lays them out")
