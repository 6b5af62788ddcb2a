# The one way to declare the project's targets. Every target gets the project root as its
# include root (headers are included as "folder/Header.h") and the project's warnings.

option(KOVRA_WERROR "Treat compiler warnings as errors (scripts/test and CI set it)" OFF)

function(kovra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Lock annotations (RemoteAgentCore/ThreadAnnotations.h) are checked wherever clang builds.
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(KOVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KOVRA_FUZZ AND NOT target MATCHES "^(RemoteAgentCore|fuzz_)")
    # The clang flavour builds the rest of the agent for its lock analysis only: no optimiser,
    # no debug information.
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# kovra_library(<name> SOURCES <file>... [PUBLIC <dep>...] [PRIVATE <dep>...])
# A static library of this project.
function(kovra_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  kovra_warnings(${name})
endfunction()

# kovra_executable(<name> SOURCES <file>... [LINKS <dep>...] [DEFINITIONS <def>...])
# A program of this project (or a helper program that tests start).
function(kovra_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINKS;DEFINITIONS")
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${arg_LINKS})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  kovra_warnings(${name})
endfunction()

# kovra_test_suite(<name> PREFIX <ctest prefix> LABEL <unit|component|integration|e2e>
#                  SOURCES <file>... [LINKS <dep>...] [DEFINITIONS <def>...]
#                  [DEPENDS <target>...] [PROPERTIES <ctest property> <value>...])
# A GoogleTest executable whose tests are registered one by one as "<PREFIX>.<Suite>.<Test>".
# DEPENDS names the programs the suite starts, so that building the suite builds them.
function(kovra_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;LABEL" "SOURCES;LINKS;DEFINITIONS;DEPENDS;PROPERTIES")
  if(NOT arg_PREFIX OR NOT arg_LABEL)
    message(FATAL_ERROR "kovra_test_suite(${name}): PREFIX and LABEL are required")
  endif()
  kovra_executable(${name} SOURCES ${arg_SOURCES} DEFINITIONS ${arg_DEFINITIONS}
                   LINKS ${arg_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${arg_PREFIX}." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${arg_LABEL} ${arg_PROPERTIES})
endfunction()
