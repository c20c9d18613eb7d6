# Stages an install of BUILD_DIR under STAGE (as DESTDIR) and fails when the
# installed corvind spells the name of any test-only setting. The test build of
# the executable (TEST_BUILD) must spell them, or the search would prove nothing.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "staged install failed: ${rc}")
endif()
set(installed "${STAGE}${PREFIX}/${BINDIR}/corvind")
if(NOT EXISTS "${installed}")
  message(FATAL_ERROR "no installed executable at ${installed}")
endif()
set(pattern "CORVIND_TEST_[A-Z_]+")
file(STRINGS "${TEST_BUILD}" in_test_build REGEX "${pattern}")
if(NOT in_test_build)
  message(FATAL_ERROR "the test build ${TEST_BUILD} names no test-only setting: the check is blind")
endif()
file(STRINGS "${installed}" in_installed REGEX "${pattern}")
file(REMOVE_RECURSE "${STAGE}")
if(in_installed)
  message(FATAL_ERROR "the installed corvind names test-only settings: ${in_installed}")
endif()
message(STATUS "installed corvind holds no test-only setting")
