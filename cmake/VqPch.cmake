# Precompiled headers, under clang.
#
# Most of a clang -O0 compile of ours is the front end reading the same headers again:
# gtest, Qt, QCoro, the standard library. Under clang every program and library reads
# them from a precompiled header instead, one of three kinds (cmake/pch/):
#   - vq_pch_base: the test programs and fuzz replays that do not link Qt (gtest, the
#     standard library, the test support);
#   - vq_pch_qt: those that link Qt (the same, Qt's modules, QCoro, the Qt test support);
#   - vq_pch_qt_product: the desktop side's own libraries and programs (Qt's modules,
#     QCoro, the standard library; no gtest, whose macros product code need not know).
# The daemon side's product code reads none: Qt's headers bring macros such as `signals`
# and `emit`, and its code compiles without -fPIC, which Qt asks of the code that uses it
# (a precompiled header is used only with the options it was compiled with). Nor does code
# built with hidden symbols (the core library's). Each header is an object library whose
# one "source" is the header, compiled as a header with the flags of a target that links
# the same libraries; a target that uses one depends on it and includes it ahead of every
# source (-include-pch). A source still includes what it uses: the g++ trees, which gain
# nothing from this (their compiles are mostly code generation), compile as before.
#
# ccache: a compile that includes a precompiled header is looked up by the header's
# "<file>.pch.sum" beside it, not by its contents (CCACHE_PCH_EXTSUM; it knows the file
# for a precompiled header by its extension, .pch). Clang records the
# absolute paths of the headers it read, so the precompiled file differs in every clone;
# the .sum, written by cmake/pch_compile.sh after the header is compiled, is the digest of
# the compile's command line and of every file it read, with the checkout's own path left
# out: the same in every clone with the same sources and flags, different otherwise. The
# header itself is compiled without ccache (a cached copy would name another clone's
# files).
set(vq_pch_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT VQ_FUZZ)
  set(vq_pch_default ON)
endif()
option(VQ_PCH "Compile with precompiled headers (clang)" ${vq_pch_default})

# vq_pch_candidate(<target>): a test program (base or qt kind).
function(vq_pch_candidate target)
  set_property(GLOBAL APPEND PROPERTY VQ_PCH_TESTS ${target})
endfunction()

# vq_pch(<name> <header> <libs...>): the precompiled header <name>, compiled from <header>
# (relative to the checkout) with the flags of a target that links <libs>.
function(vq_pch name header)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/${header})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${header} PROPERTIES LANGUAGE CXX)
  # The templates the headers instantiate are instantiated once, here, not in every user.
  target_compile_options(${name} PRIVATE -x c++-header -fpch-instantiate-templates)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER "bash;${PROJECT_SOURCE_DIR}/cmake/pch_compile.sh;${PROJECT_SOURCE_DIR}"
    # Where CMake writes the header's "object" (the precompiled header), for a target
    # defined in the top folder, and the name its users include (cmake/pch_compile.sh).
    VQ_PCH_OBJECT ${PROJECT_BINARY_DIR}/CMakeFiles/${name}.dir/${header}.o
    VQ_PCH_FILE ${PROJECT_BINARY_DIR}/CMakeFiles/${name}.dir/${header}.o.pch)
endfunction()

# Whether a target links Qt, directly or through the libraries it links.
function(vq_links_qt target out)
  get_property(known GLOBAL PROPERTY VQ_LINKS_QT_${target} SET)
  if(known)
    get_property(result GLOBAL PROPERTY VQ_LINKS_QT_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result OFF)
  get_target_property(imported ${target} IMPORTED)
  set(libs)
  if(NOT imported)
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND libs ${own})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND libs ${iface})
  endif()
  foreach(lib IN LISTS libs)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib MATCHES "^Qt6::")
      set(result ON)
      break()
    endif()
    if(NOT lib MATCHES "\\$<" AND TARGET ${lib})
      vq_links_qt(${lib} sub)
      if(sub)
        set(result ON)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY VQ_LINKS_QT_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A target includes the precompiled header <pch> ahead of its sources, is compiled after
# it, and again whenever it changes.
function(vq_use_pch target pch)
  get_target_property(file ${pch} VQ_PCH_FILE)
  get_target_property(object ${pch} VQ_PCH_OBJECT)
  add_dependencies(${target} ${pch})
  # Qt compiles a target's resources in object libraries of their own that take the
  # target's compile options, this header's included.
  foreach(i RANGE 1 9)
    if(TARGET ${target}_resources_${i})
      add_dependencies(${target}_resources_${i} ${pch})
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE -include-pch ${file})
  # ccache knows the header by its .sum (above), and asks for this sloppiness with one:
  # it cannot see the header's own #defines, nor __DATE__ or __TIME__ inside it (the
  # headers use neither).
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;${VQ_CCACHE_ENV};CCACHE_PCH_EXTSUM=1;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\.(cpp|cc|cxx)$" AND NOT src MATCHES "\\$<")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
                   ${object})
    endif()
  endforeach()
endfunction()

# vq_use_pchs(): runs once, after every target is defined and grouped.
function(vq_use_pchs)
  if(NOT VQ_PCH)
    return()
  endif()
  vq_pch(vq_pch_base cmake/pch/base.h vq_testsupport nlohmann_json::nlohmann_json)
  vq_test_code(vq_pch_base)
  if(VQ_DESKTOP)
    vq_pch(vq_pch_qt cmake/pch/qt.h vq_testsupport_qt Qt6::Concurrent QCoro6::Core
           nlohmann_json::nlohmann_json)
    vq_test_code(vq_pch_qt)
    vq_pch(vq_pch_qt_product cmake/pch/qt_product.h Qt6::Core Qt6::Network Qt6::Concurrent
           Qt6::Gui Qt6::Widgets QCoro6::Core nlohmann_json::nlohmann_json)
  endif()

  get_property(tests GLOBAL PROPERTY VQ_PCH_TESTS)
  foreach(target IN LISTS tests)
    vq_links_qt(${target} qt)
    if(qt AND VQ_DESKTOP)
      vq_use_pch(${target} vq_pch_qt)
    elseif(NOT qt)
      vq_use_pch(${target} vq_pch_base)
    endif()
  endforeach()

  if(NOT VQ_DESKTOP)
    return()
  endif()
  vq_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$"
       OR target IN_LIST tests OR visibility STREQUAL "hidden")
      continue()
    endif()
    vq_links_qt(${target} qt)
    if(qt)
      vq_use_pch(${target} vq_pch_qt_product)
    endif()
  endforeach()
endfunction()
