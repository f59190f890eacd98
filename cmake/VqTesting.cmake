include(GoogleTest)
find_package(GTest REQUIRED)

# Every program the unit, namespace and fuzz-replay tests run; the sanitizer builds make
# only this target.
add_custom_target(vq_test_programs)

# vq_test_code(<target>): code that exists only for the tests. It reads the data plane's
# tables without their locks, from one thread, so the lock analysis leaves it out.
function(vq_test_code target)
  if(VQ_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wno-thread-safety)
  endif()
endfunction()

# vq_unit_tests(<name> DIR <dir> LIBS <libs...> [EXCLUDE <regex>] [INCLUDES <dirs...>]
#               [NETNS] [QT] [ENV <VAR=value...>])
# One gtest executable per component test folder; every *.cpp in DIR (but those matching
# EXCLUDE) is a test source. NETNS: the executable moves itself into a private network
# namespace before any test runs, so it may bind fixed ports and create adapters without
# touching the host (without root its tests report skipped). QT: the test main creates
# the Qt application (offscreen) that the tests run their event loop on. ENV: further
# environment for every test of the executable. A program that links the app (App among
# LIBS) ends the app log's sends to the daemon after its last test.
function(vq_unit_tests name)
  cmake_parse_arguments(ARG "NETNS;QT" "DIR;EXCLUDE" "LIBS;INCLUDES;ENV" ${ARGN})
  if(VQ_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # The test code itself gains nothing from optimisation: -Og compiles it about twice as
  # fast as -O2 (a fifth faster than -O1) and runs it as fast; the code under test keeps
  # its own flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  if(VQ_UNITY_TESTS AND NOT CMAKE_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    # See the top-level file: meaningless for a grouped compile.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  vq_test_code(${name})
  vq_pch_candidate(${name})
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  set(main vq_testmain)
  if(ARG_QT)
    set(main vq_testmain_qt)
  endif()
  if(ARG_NETNS)
    set(main ${main}_netns)
  endif()
  target_link_libraries(${name} PRIVATE ${main})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # A source of the program (not a library: a linked copy of the app's parts would
  # come before the app itself and duplicate what it holds).
  if("App" IN_LIST ARG_LIBS)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/client/app/tests/support/end_log_sends.cpp)
  endif()
  set(env "VQ_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The app opens the core library by name, found through its own run path. Under
  # AddressSanitizer the loader takes the sanitizer's dlopen for the caller and skips that
  # run path, so the library's folder is named here.
  if(VQ_SANITIZE MATCHES "address" AND VQ_DESKTOP)
    list(APPEND env "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/client/libmesh_core")
  endif()
  if(ARG_QT)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  list(APPEND env ${ARG_ENV})
  if(ARG_NETNS)
    # 77: not root, so no namespace to test in.
    set(props LABELS netns SKIP_RETURN_CODE 77)
  else()
    set(props LABELS unit)
  endif()
  # A hung test fails after five minutes (the slowest take seconds, tens under the
  # sanitizers) instead of holding the run for ctest's default 25.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                       PROPERTIES TIMEOUT 300 ${props})
  # The environment is set once the tests are discovered, by a script ctest reads after
  # the discovered list: discovery passes its properties on as a flat list, so a list
  # value (two variables or more) would be split, its second variable taken for a
  # property's name and every property after it (the label too) shifted out of place.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${env_script}
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
  add_dependencies(vq_test_programs ${name})
endfunction()

# The replays' shared main, compiled once. Kept apart from each target's source also
# because it asks whether the target defines LLVMFuzzerInitialize, which only the link
# can tell.
if(VQ_FUZZ_REPLAY AND NOT VQ_FUZZ)
  add_library(vq_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  vq_test_code(vq_fuzz_replay_main)
endif()

# vq_fuzz_target(<name> SOURCE <file> CORPUS <dir> LIBS <libs...>): a libFuzzer target in
# the clang fuzz build; with VQ_FUZZ_REPLAY, a program that runs the target over every
# file of its committed corpus, registered as a test.
function(vq_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(VQ_FUZZ_REPLAY AND NOT VQ_FUZZ)
    add_executable(${name}_replay ${ARG_SOURCE})
    vq_test_code(${name}_replay)
    vq_pch_candidate(${name}_replay)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} vq_fuzz_replay_main)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
    add_dependencies(vq_test_programs ${name}_replay)
    return()
  endif()
  if(NOT VQ_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  set_property(GLOBAL APPEND PROPERTY VQ_FUZZ_TARGETS ${name})
endfunction()
