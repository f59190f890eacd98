include(GoogleTest)
find_package(GTest REQUIRED)

# vq_unit_tests(<name> DIR <dir> LIBS <libs...> [EXCLUDE <regex>] [INCLUDES <dirs...>]
#               [NETNS] [QT] [ENV <VAR=value...>])
# One gtest executable per component test folder; every *.cpp in DIR (but those matching
# EXCLUDE) is a test source. NETNS: the executable moves itself into a private network
# namespace before any test runs, so it may bind fixed ports and create adapters without
# touching the host. QT: the test main creates the Qt application (offscreen) that the
# tests run their event loop on. ENV: further environment for every test of the
# executable.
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
  set(env "VQ_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_QT)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  list(APPEND env ${ARG_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "${env}")
endfunction()

# vq_fuzz_target(<name> SOURCE <file> LIBS <libs...>): built only in the clang fuzz build.
function(vq_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  if(NOT VQ_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  set_property(GLOBAL APPEND PROPERTY VQ_FUZZ_TARGETS ${name})
endfunction()
