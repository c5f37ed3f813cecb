# Test executables: the tests' own code is glue around the calls under test.
# Unoptimized it compiles in about half the time of -O1 (the test tables of
# strings dominate the build), while the libraries it tests keep their flags.
# Linked at a fixed address: a position-independent test program spends most
# of its start (every test and every crash child is one) relocating itself.
function(ortavi_test_target target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  target_link_options(${target} PRIVATE $<$<CONFIG:Debug>:-no-pie>)
endfunction()

# One static library per component: sources in src/, public headers in
# include/<name>/, tests in tests/*_test.cpp linked into one executable.
# Sources are globbed so that adding a module needs no edit here. TESTING
# names the test-support libraries its tests use (default: all of them).
function(ortavi_component name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TESTING" ${ARGN})
  if(NOT C_TESTING)
    set(C_TESTING ortavi_platform_testing)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS} ortavi_build_settings)
  if(ORTAVI_FAULT_INJECTION)
    target_compile_definitions(${name} PUBLIC ORTAVI_FAULT_INJECTION=1)
  endif()
  # nlohmann's header dominates compile time; parse it once per target.
  target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <string> <vector> <filesystem>)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests AND ORTAVI_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} ortavi_build_settings
                          ${C_TESTING} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE ORTAVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${name}_tests PRIVATE <nlohmann/json.hpp> <gtest/gtest.h> <string> <vector> <filesystem>)
    ortavi_test_target(${name}_tests)
    gtest_discover_tests(${name}_tests
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
