# A suite's binary run as its ctest test runs it, but without GUEST_OUT, in
# an empty folder: the suite fails saying so, and the folder stays empty.
# cmake -DSUITE_BINARY=FILE -DSUITE=NAME -DSCRATCH=DIR -P unset_out_check.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# No runner either: were the suite to go on, it could not boot a guest.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=GUEST_OUT --unset=GUEST_RUN GUEST_SUITE=${SUITE} GUEST_COUNT=1
          ${SUITE_BINARY} --gtest_filter=${SUITE}.*
  WORKING_DIRECTORY ${SCRATCH}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
file(GLOB_RECURSE left RELATIVE ${SCRATCH} ${SCRATCH}/*)
if(left)
  message(FATAL_ERROR "the suite wrote into the folder it was started in: ${left}\n${out}")
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "the suite passed without GUEST_OUT:\n${out}")
endif()
if(NOT out MATCHES "GUEST_OUT, the folder of the suite's runs, is not set")
  message(FATAL_ERROR "the suite failed without naming GUEST_OUT:\n${out}")
endif()
