include(GoogleTest)
find_package(GTest REQUIRED)

# vq_unit_tests(<name> DIR <dir> LIBS <libs...> [NETNS])
# One gtest executable per component test folder; every *.cpp in DIR is a test source.
# NETNS: the executable moves itself into a private network namespace before any
# test runs, so it may bind fixed ports and create adapters without touching the host.
function(vq_unit_tests name)
  cmake_parse_arguments(ARG "NETNS" "DIR" "LIBS" ${ARGN})
  if(VQ_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  if(ARG_NETNS)
    target_link_libraries(${name} PRIVATE vq_testmain_netns)
  else()
    target_link_libraries(${name} PRIVATE vq_testmain)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VQ_BUILD_DIR=${CMAKE_BINARY_DIR}")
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
