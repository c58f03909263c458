# velmora_module(<name> [SOURCES ...] [DEPS ...])
# One static library per module: velmora_<name>, sources globbed from the
# module folder unless given, includes rooted at src/.
set(VELMORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(velmora_${name} STATIC ${M_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES velmora_${name})
endfunction()

# velmora_test(<name> [SOURCES ...] [DEPS ...] [LABELS ...])
# One GoogleTest executable per test folder: test_<name>, discovered by CTest.
# Labels: "unit" (the default) for hermetic tests that run in the test's own
# process; "local" for those that start processes or servers of their own
# (the service, the engine, a bus daemon, a script, a stand-in program).
# An executable labelled "unit" joins the target unit_tests, which
# `scripts/test.sh unit` builds and runs with ctest -L unit; one labelled
# "sanitize" joins sanitize_tests, which the sanitizer build
# (scripts/test-sanitizers.sh) builds and runs with ctest -L sanitize.
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(label IN ITEMS unit sanitize)
    if(label IN_LIST T_LABELS)
      if(NOT TARGET ${label}_tests)
        add_custom_target(${label}_tests)
      endif()
      add_dependencies(${label}_tests test_${name})
    endif()
  endforeach()
  gtest_discover_tests(test_${name}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # The labels come from a file CTest reads after the discovered tests: given
  # through gtest_discover_tests a list of them ("unit sanitize") keeps only
  # its first entry.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(test_${name}_TESTS)\n"
    "  set_tests_properties(\${test_${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
