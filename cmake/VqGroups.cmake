# Grouped compiles whose files are the same in every clone.
#
# CMake's own grouping (UNITY_BUILD) writes each source into its group file by absolute
# path, so the group files of a clone in another folder differ from this tree's. ccache's
# direct mode hashes a compile's input file, and it then misses on every group: each
# compile fell back to running the preprocessor to find the earlier result, and a compile
# that was not cached ran the preprocessor and then the compiler. Here the group files
# name their sources relative to the checkout (found through -iquote, which ccache hashes
# relative to its base directory), so a clean clone hits in direct mode, and ccache never
# needs to run the preprocessor (its depend mode, set by the launcher). CMake 4.0's
# UNITY_BUILD_RELOCATABLE does the same; the CMake this project builds with is 3.25.
#
# vq_group_sources() runs once, after every target is defined. Each target whose
# UNITY_BUILD property is on gets its C++ sources written into groups of
# CMAKE_UNITY_BUILD_BATCH_SIZE, in the order the target lists them, and CMake's own
# grouping is turned off for it. Left to compile alone, as CMake's grouping leaves them:
# sources with SKIP_UNITY_BUILD_INCLUSION (`vq_compile_alone`), generated ones, and those
# with compile options, definitions or include folders of their own; and further, files
# written into the build tree, and any source that a target without grouping also
# compiles (a source's HEADER_FILE_ONLY is shared by the targets of its folder).

# Every target defined in a folder and the folders below it.
function(vq_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vq_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a target compiles sources and asks for groups.
function(vq_grouped target out)
  get_target_property(type ${target} TYPE)
  set(grouped OFF)
  if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    get_target_property(grouped ${target} UNITY_BUILD)
  endif()
  set(${out} ${grouped} PARENT_SCOPE)
endfunction()

# The absolute paths of a target's C++ sources.
function(vq_cxx_sources target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    list(APPEND result ${abs})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vq_group_sources)
  vq_targets_in(${CMAKE_SOURCE_DIR} targets)
  set(alone)
  set(to_group)
  foreach(target IN LISTS targets)
    vq_grouped(${target} grouped)
    if(grouped)
      list(APPEND to_group ${target})
    else()
      vq_cxx_sources(${target} srcs)
      list(APPEND alone ${srcs})
    endif()
  endforeach()
  foreach(target IN LISTS to_group)
    vq_group_target(${target} "${alone}")
  endforeach()
endfunction()

function(vq_group_target target alone)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  vq_cxx_sources(${target} srcs)
  get_target_property(bindir ${target} BINARY_DIR)
  set(members)
  foreach(src IN LISTS srcs)
    # A file the configure writes (the build's identity) differs in every tree: alone,
    # it leaves its group's compile shared.
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${src} NORMALIZE in_checkout)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${src} NORMALIZE in_build)
    if(src IN_LIST alone OR NOT in_checkout OR in_build)
      continue()
    endif()
    set(own)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS
                 COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND members ${src})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  set(batch ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  set(groups)
  math(EXPR last "(${count} - 1) / ${batch}")
  foreach(index RANGE ${last})
    math(EXPR first "${index} * ${batch}")
    list(SUBLIST members ${first} ${batch} part)
    set(text "/* The sources of one grouped compile, named from the checkout. */\n")
    foreach(src IN LISTS part)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(file ${bindir}/${target}_groups/group_${index}.cpp)
    # Written only when it changes, so a new configure recompiles nothing.
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${file} "${text}")
    endif()
    list(APPEND groups ${file})
    set_source_files_properties(${part} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set_source_files_properties(${groups} TARGET_DIRECTORY ${target} PROPERTIES
                              COMPILE_OPTIONS "-iquote;${CMAKE_SOURCE_DIR}")
  target_sources(${target} PRIVATE ${groups})
endfunction()
