# corvind_library(<name> DEPS <libs...> [LIB <target>] [EXCLUDE <regex>]
#                 [FOR_SIZE [SPEED <regex>]] [TEST_DEFINITIONS <defs...>])
#   Builds the library <target> (default <name>) from <name>/src/**/*.cpp, less the
#   files matching EXCLUDE, with <name>/include as its public include directory,
#   and <name>_tests from <name>/tests/**/*_test.cpp.
#   FOR_SIZE: in optimised builds its files are compiled for size (-Os), except
#   those matching SPEED, which keep the build type's optimisation. For code
#   that runs once or rarely (commands, configuration, set-up, workspaces'
#   life cycle): the kernel maps an executable's code in windows around each
#   page touched, so a daemon that idles maps most of the code it holds,
#   wanted or not; code half the size maps half the pages.
#   The SPEED files are also built as the object library <target>_speed, for an
#   executable to link ahead of the libraries (see corvind/CMakeLists.txt).
function(corvind_library name)
  cmake_parse_arguments(ARG "FOR_SIZE" "LIB;EXCLUDE;SPEED" "DEPS;TEST_DEFINITIONS" ${ARGN})
  set(lib ${name})
  if(ARG_LIB)
    set(lib ${ARG_LIB})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(speed "")
  if(ARG_FOR_SIZE)
    set(for_size ${srcs})
    if(ARG_SPEED)
      list(FILTER for_size EXCLUDE REGEX "${ARG_SPEED}")
      set(speed ${srcs})
      list(FILTER speed INCLUDE REGEX "${ARG_SPEED}")
    endif()
    if(for_size)
      set_source_files_properties(${for_size} PROPERTIES
        COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-Os>")
    endif()
  endif()
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    if(speed)
      add_library(${lib}_speed OBJECT EXCLUDE_FROM_ALL ${speed})
      target_include_directories(${lib}_speed PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${lib}_speed PRIVATE ${lib})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(CORVIND_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      # Unit tests run with the test-only settings (support/test_settings.hpp) on.
      target_link_libraries(${name}_tests PRIVATE ${lib} support_test_settings corvind_testing GTest::gtest
                                                  GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        CORVIND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        CORVIND_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        ${ARG_TEST_DEFINITIONS})
      # Labelled unit.<name>, so that a run can pick a library's tests (the
      # ThreadSanitizer run of scripts/test.sh does).
      gtest_discover_tests(${name}_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 LABELS unit.${name})
    endif()
  endif()
endfunction()

# corvind_fuzz_target(<name> SOURCE <file> CORPUS <dir> DEPS <libs...>)
#   <file> defines LLVMFuzzerTestOneInput. In the normal build the target is linked
#   with a driver that replays every file of <dir> and is registered as a test (not
#   built at all without CORVIND_TESTS); with CORVIND_FUZZ_ENGINE it is built for
#   afl-fuzz (compile with afl-g++-fast).
function(corvind_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  # A corpus runner is a test: a build without tests has no use for it.
  if(NOT CORVIND_FUZZ_ENGINE AND NOT CORVIND_TESTS)
    return()
  endif()
  if(CORVIND_FUZZ_ENGINE)
    add_executable(${name} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/afl_driver.cpp)
  else()
    add_executable(${name} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus_driver.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# corvind_go_program(<target> DIR <dir> OUTPUT <file>)
#   Builds the Go program in <dir> offline, in GOPATH mode, from Debian's Go
#   packages and the shared test packages under tests/peers/gopath, into <file>;
#   <target> builds it. Nothing happens without `go` or the Debian packages.
function(corvind_go_program target)
  cmake_parse_arguments(ARG "" "DIR;OUTPUT" "" ${ARGN})
  find_program(CORVIND_GO go)
  if(NOT CORVIND_GO OR NOT EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux)
    return()
  endif()
  set(gopath ${PROJECT_SOURCE_DIR}/tests/peers/gopath)
  file(GLOB_RECURSE shared CONFIGURE_DEPENDS ${gopath}/src/*.go)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${gopath}:/usr/share/gocode GOPROXY=off
            GOCACHE=${PROJECT_BINARY_DIR}/gocache ${CORVIND_GO} build -o ${ARG_OUTPUT} .
    WORKING_DIRECTORY ${ARG_DIR}
    DEPENDS ${ARG_DIR}/main.go ${shared}
    COMMENT "Building the Go program ${target}")
  add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
endfunction()
