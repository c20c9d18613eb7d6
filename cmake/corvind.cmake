# corvind_library(<name> DEPS <libs...> [LIB <target>] [EXCLUDE <regex>]
#                 [FOR_SIZE [SPEED <regex>]] [TEST_DEFINITIONS <defs...>]
#                 [TEST_GROUPS <dirs...>] [UNITY_EXCLUDE <regex>])
#   Builds the library <target> (default <name>) from <name>/src/**/*.cpp, less the
#   files matching EXCLUDE, with <name>/include as its public include directory,
#   and <name>_tests from <name>/tests/**/*_test.cpp. Each TEST_GROUPS <dir>
#   has an executable of its own, <name>_<dir>_tests from <name>/tests/<dir>/,
#   so that a run can build and run that group alone (the ThreadSanitizer run
#   of scripts/test.sh does); its tests are labelled unit.<name>.<dir> (which
#   `ctest -L unit.<name>` matches too).
#   With CORVIND_UNITY_BUILD the library's and its tests' files are compiled a
#   batch at a time (see corvind_unity), less those matching UNITY_EXCLUDE.
#   FOR_SIZE: in optimised builds its files are compiled for size (-Os), except
#   those matching SPEED, which keep the build type's optimisation. For code
#   that runs once or rarely (commands, configuration, set-up, workspaces'
#   life cycle): the kernel maps an executable's code in windows around each
#   page touched, so a daemon that idles maps most of the code it holds,
#   wanted or not; code half the size maps half the pages.
#   The SPEED files are built as the object library <target>_speed, whose
#   objects the library holds and an executable can link ahead of the libraries
#   (see corvind/CMakeLists.txt).
function(corvind_library name)
  cmake_parse_arguments(ARG "FOR_SIZE" "LIB;EXCLUDE;SPEED;UNITY_EXCLUDE" "DEPS;TEST_DEFINITIONS;TEST_GROUPS" ${ARGN})
  set(lib ${name})
  if(ARG_LIB)
    set(lib ${ARG_LIB})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(ARG_UNITY_EXCLUDE)
    file(GLOB_RECURSE alone CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
                                              ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    list(FILTER alone INCLUDE REGEX "${ARG_UNITY_EXCLUDE}")
    if(alone)
      set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  set(speed "")
  if(ARG_FOR_SIZE)
    set(for_size ${srcs})
    if(ARG_SPEED)
      list(FILTER for_size EXCLUDE REGEX "${ARG_SPEED}")
      set(speed ${srcs})
      list(FILTER speed INCLUDE REGEX "${ARG_SPEED}")
    endif()
    # Where the build type is known not to optimise the property stays unset:
    # a file with compile options of its own stays out of unity batches.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    if(for_size AND (CMAKE_CONFIGURATION_TYPES OR build_type MATCHES "^(RELEASE|RELWITHDEBINFO)$"))
      set_source_files_properties(${for_size} PROPERTIES
        COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-Os>")
    endif()
  endif()
  if(srcs)
    if(speed)
      # Compiled once: the library holds these objects too. They take the
      # library's settings, including any a CMakeLists adds after this call.
      add_library(${lib}_speed OBJECT ${speed})
      foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
        set_property(TARGET ${lib}_speed PROPERTY ${property} "$<TARGET_PROPERTY:${lib},${property}>")
      endforeach()
      target_link_libraries(${lib}_speed PRIVATE ${ARG_DEPS})
      list(REMOVE_ITEM srcs ${speed})
      list(APPEND srcs $<TARGET_OBJECTS:${lib}_speed>)
    endif()
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    corvind_unity(${lib})
    if(speed)
      corvind_unity(${lib}_speed)
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(CORVIND_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(group ${ARG_TEST_GROUPS})
      set(in_group ${tests})
      list(FILTER in_group INCLUDE REGEX "/tests/${group}/")
      list(FILTER tests EXCLUDE REGEX "/tests/${group}/")
      corvind_unit_tests(${name}_${group}_tests unit.${name}.${group} ${in_group})
    endforeach()
    corvind_unit_tests(${name}_tests unit.${name} ${tests})
  endif()
endfunction()

# corvind_unity(<target>): with CORVIND_UNITY_BUILD, <target>'s sources are
# compiled six to a translation unit, less those marked SKIP_UNITY_BUILD_INCLUSION.
# A library's files re-parse the same heavy headers (Asio, Beast, GoogleTest,
# toml11) and instantiate the same templates: batched, they cost about half as
# much to compile. The price: two files of one batch cannot both define a name
# of their own (an anonymous namespace's helper) the same way.
function(corvind_unity target)
  if(CORVIND_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # A file compiled inside a batch is no longer the main file, and GCC takes
    # its anonymous-namespace types in the coroutine frames of the headers'
    # templates for a header's types that other files could not name.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# corvind_unit_tests(<target> <labels> <sources...>): a GoogleTest executable of
# a library's tests (called by corvind_library, in its directory and scope).
function(corvind_unit_tests target label)
  if(NOT ARGN)
    return()
  endif()
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                               ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # Unit tests run with the test-only settings (support/test_settings.hpp) on.
  target_link_libraries(${target} PRIVATE ${lib} support_test_settings corvind_testing GTest::gtest
                                          GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    CORVIND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVIND_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ${ARG_TEST_DEFINITIONS})
  corvind_unity(${target})
  # Labelled by library, so that a run can pick a library's tests.
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS ${label})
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
  file(GLOB own CONFIGURE_DEPENDS ${ARG_DIR}/*.go)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${gopath}:/usr/share/gocode GOPROXY=off
            GOCACHE=${PROJECT_BINARY_DIR}/gocache ${CORVIND_GO} build -o ${ARG_OUTPUT} .
    WORKING_DIRECTORY ${ARG_DIR}
    DEPENDS ${own} ${shared}
    COMMENT "Building the Go program ${target}")
  add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
endfunction()
