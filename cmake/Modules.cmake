# hb_module(<target> [DEPS ...] [TEST_DEPS ...] [TEST_ENV ...])
#
# Builds every .cpp of the calling folder except *_test.cpp into a static library, and every
# *_test.cpp into one GoogleTest executable registered with ctest. Headers are included by their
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
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TARGET Qt6::Test)
      target_link_libraries(${name}_test PRIVATE Qt6::Test)
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name}_test
                 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_TEST_ENV}")
  endif()
endfunction()
