# hb_module(<target> [DEPS ...] [TEST_DEPS ...] [TEST_ENV ...])
#
# Builds every .cpp of the calling folder except *_test.cpp into a static library, and every
# *_test.cpp into one GoogleTest executable registered with ctest, whose main is hb_test_main's
# (platform/dispatch/testing/main). Headers are included by their
# path from the project root ("platform/dispatch/Queue.h").
function(hb_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_ENV;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND srcs ${ARG_SOURCES})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock hb_test_main)
    if(TARGET Qt6::Test)
      target_link_libraries(${name}_test PRIVATE Qt6::Test)
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name}_test
                 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_TEST_ENV}")
    hb_whole_suite(${name}_test ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_TEST_ENV}")
  endif()
endfunction()

# hb_whole_suite(<test program> [ENVIRONMENT ...])
#
# Registers the ctest test "whole.<test program>" (label "whole"): every test of the program in
# one process, shuffled with a fresh seed (cmake/whole-suite.sh), beside the tests ctest runs one
# per process. A whole run that passes the limit is ended, naming the test it was in. Its high
# cost has a parallel ctest start it before the single tests, so it does not end the pass alone.
set(HB_WHOLE_SUITE_LIMIT 900 CACHE STRING "Seconds a whole-suite run may take")
function(hb_whole_suite target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  add_test(NAME whole.${target}
           COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/whole-suite.sh $<TARGET_FILE:${target}>
                   ${HB_WHOLE_SUITE_LIMIT})
  math(EXPR timeout "${HB_WHOLE_SUITE_LIMIT} + 60")
  set_tests_properties(whole.${target} PROPERTIES LABELS whole TIMEOUT ${timeout} COST 1000
                                                  ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# hb_app_stack_paths(<target>)
#
# For a program that runs the whole application against the devstack: builds what it starts and
# tells it where those parts are.
function(hb_app_stack_paths target)
  add_dependencies(${target} agent_app_resources devpeer notification-standin)
  target_compile_definitions(${target} PRIVATE
    AGENT_SHELL_RESOURCES="${CMAKE_BINARY_DIR}/agent/app/Resources"
    DEVPEER_BINARY="$<TARGET_FILE:devpeer>"
    DEVSERVER_SEED_FILE="${PROJECT_SOURCE_DIR}/devserver/seed/seed.json"
    PROSODY_STACK_SCRIPT="${PROJECT_SOURCE_DIR}/devserver/prosody/prosody-stack"
    MUC_MEMBER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/e2e/muc_member.py")
endfunction()
