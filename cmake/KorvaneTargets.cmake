# Helpers that give every folder the same shape: a library built from
# src/**.cpp with src/ as its include root, and one test program built from
# tests/**_test.cpp, registered with CTest.

set(KORVANE_WARNINGS -Wall -Wextra)

function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  # Programs have their own targets.
  list(FILTER sources EXCLUDE REGEX "/src/[^/]+/bin/")
  list(FILTER sources EXCLUDE REGEX "/src/mesh_vpn/main/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvane_tests(<library> [DEPS ...]): tests/**_test.cpp into <library>_tests.
# Test support files (fixtures, peers written in Python) stay beside them;
# KORVANE_TEST_DIR points at the folder and KORVANE_BINARY_DIR at the build.
function(korvane_tests lib)
  if(NOT KORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${lib}_tests ${tests} ${support} ${ARG_SOURCES})
  target_include_directories(${lib}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${lib}_tests PRIVATE ${KORVANE_WARNINGS})
  target_compile_definitions(${lib}_tests PRIVATE
    KORVANE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    KORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
