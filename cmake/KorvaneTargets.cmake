# Helpers that give every folder the same shape: a library built from
# src/**.cpp with src/ as its include root, and one test program built from
# tests/**_test.cpp, registered with CTest.
#
# A folder may build several libraries from its module folders (the folders
# under src/<namespace>/): a library given MODULES takes only those folders,
# and the folder's one library without MODULES takes the modules no other
# library named. Each library's tests come from the tests/<module>/ folders of
# its modules. Libraries with MODULES are declared first.

set(KORVANE_WARNINGS -Wall -Wextra)

# The single folder under src/ (named after the library's namespace).
function(_korvane_namespace_folder out)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  set(folders)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/${child})
      list(APPEND folders ${child})
    endif()
  endforeach()
  list(LENGTH folders count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/src must hold exactly one folder to split by module")
  endif()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# Removes from the list variable `files` every file inside <base>/<module>/
# for the modules given.
function(_korvane_drop_modules files base)
  set(kept)
  foreach(file ${${files}})
    set(keep TRUE)
    foreach(module ${ARGN})
      string(FIND "${file}" "${base}/${module}/" at)
      if(at EQUAL 0)
        set(keep FALSE)
        break()
      endif()
    endforeach()
    if(keep)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${files} ${kept} PARENT_SCOPE)
endfunction()

# korvane_library(<name> [MODULES <module>...] [DEPS ...] [PRIVATE_DEPS ...])
# DEPS are public (a public header names them), PRIVATE_DEPS are not.
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "MODULES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  get_property(claimed DIRECTORY PROPERTY KORVANE_CLAIMED_MODULES)
  get_property(rest DIRECTORY PROPERTY KORVANE_REST_LIBRARY)
  if(ARG_MODULES)
    if(rest)
      message(FATAL_ERROR "korvane_library(${name} MODULES ...) must come before ${rest}, "
                          "which takes the modules no other library names")
    endif()
    _korvane_namespace_folder(namespace)
    set(sources)
    foreach(module ${ARG_MODULES})
      if(NOT IS_DIRECTORY ${src}/${namespace}/${module})
        message(FATAL_ERROR "${name}: module folder src/${namespace}/${module} does not exist")
      endif()
      if(module IN_LIST claimed)
        message(FATAL_ERROR "${name}: module ${module} already belongs to another library")
      endif()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${src}/${namespace}/${module}/*.cpp
           ${src}/${namespace}/${module}/*.c)
      list(APPEND sources ${found})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY KORVANE_CLAIMED_MODULES ${ARG_MODULES})
  else()
    if(rest)
      message(FATAL_ERROR "${rest} and ${name} both take the modules no other library names")
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/*.cpp ${src}/*.c)
    if(claimed)
      _korvane_namespace_folder(namespace)
      _korvane_drop_modules(sources ${src}/${namespace} ${claimed})
    endif()
    set_property(DIRECTORY PROPERTY KORVANE_REST_LIBRARY ${name})
  endif()
  # Programs have their own targets.
  list(FILTER sources EXCLUDE REGEX "/src/[^/]+/bin/")
  list(FILTER sources EXCLUDE REGEX "/src/mesh_vpn/main/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${src})
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${src})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(TARGET ${name} PROPERTY KORVANE_MODULES ${ARG_MODULES})
endfunction()

# korvane_tests(<library> [DEPS ...] [LABELLED <label> <gtest filter>...]):
# tests/**_test.cpp into <library>_tests (for a library built from named
# modules: tests/<module>/**_test.cpp of its modules; for the folder's other
# library: the rest). LABELLED gives the tests each filter selects (such as
# "KernelPeer*") its CTest label, so `ctest -L <label>` runs them alone.
# Test support files (fixtures, peers written in Python) stay beside them;
# KORVANE_TEST_DIR points at the folder, KORVANE_BINARY_DIR at the build and
# KORVANE_PYTHON at the interpreter that runs the Python peers.
function(korvane_tests lib)
  if(NOT KORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;LABELLED" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  get_property(modules TARGET ${lib} PROPERTY KORVANE_MODULES)
  if(modules)
    set(tests)
    foreach(module ${modules})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/${module}/*_test.cpp)
      list(APPEND tests ${found})
    endforeach()
  else()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    get_property(claimed DIRECTORY PROPERTY KORVANE_CLAIMED_MODULES)
    _korvane_drop_modules(tests ${dir} ${claimed})
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${lib}_tests ${tests} ${support} ${ARG_SOURCES})
  target_include_directories(${lib}_tests PRIVATE ${dir})
  target_compile_options(${lib}_tests PRIVATE ${KORVANE_WARNINGS})
  target_compile_definitions(${lib}_tests PRIVATE
    KORVANE_TEST_DIR="${dir}"
    KORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KORVANE_PYTHON="${KORVANE_PYTHON}")
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test names are GoogleTest's own ("Rows/Suite.Test/row_name", from each
  # parameterised suite's name generator), without the printed parameter
  # value CMake would otherwise add: raw bytes of a row can hold addresses
  # that change from build to build.
  if(ARG_LABELLED)
    # Each label's tests by its filter, and the rest without a label.
    set(rest)
    while(ARG_LABELLED)
      list(POP_FRONT ARG_LABELLED label filter)
      gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${filter}"
                           PROPERTIES TIMEOUT 600 LABELS ${label})
      list(APPEND rest ${filter})
    endwhile()
    list(JOIN rest ":" unlabelled)
    gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${unlabelled}"
                         PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# korvane_forbid_links(<target> <library>...): the configuration fails when
# <target> links one of the libraries, directly or through what it links.
# Checked once every folder has been read, so links added later count too.
function(korvane_forbid_links target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _korvane_check_links [[${target}]] ${ARGN})")
endfunction()

# The target behind an alias, or the name itself.
function(_korvane_real_target out item)
  if(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
  endif()
  set(${out} ${item} PARENT_SCOPE)
endfunction()

# The link items that name targets, with $<LINK_ONLY:...> (how a static
# library records a private dependency among its interface ones) unwrapped.
function(_korvane_linked_targets out)
  set(found)
  foreach(item ${ARGN})
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(TARGET ${item})
      _korvane_real_target(item ${item})
      list(APPEND found ${item})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_korvane_check_links target)
  _korvane_linked_targets(forbidden ${ARGN})
  # Breadth first through what the target links, remembering for each
  # library the chain that reached it.
  get_target_property(direct ${target} LINK_LIBRARIES)
  if(NOT direct)
    set(direct)
  endif()
  _korvane_linked_targets(queue ${direct})
  foreach(item ${queue})
    string(MAKE_C_IDENTIFIER "${item}" key)
    set(via_${key} ${target})
  endforeach()
  set(seen)
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    string(MAKE_C_IDENTIFIER "${item}" key)
    if(item IN_LIST forbidden)
      message(FATAL_ERROR "${target} must not link ${item}: ${via_${key}} -> ${item}")
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(NOT interface)
      continue()
    endif()
    _korvane_linked_targets(next ${interface})
    foreach(dependency ${next})
      string(MAKE_C_IDENTIFIER "${dependency}" next_key)
      if(NOT DEFINED via_${next_key})
        set(via_${next_key} "${via_${key}} -> ${item}")
      endif()
    endforeach()
    list(APPEND queue ${next})
  endwhile()
endfunction()
