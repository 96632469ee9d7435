include(${CMAKE_CURRENT_LIST_DIR}/KoTestCode.cmake)

# ko_add_library(<name> SOURCES ... [LINK ...] [PRIVATE_LINK ...])
# Builds lib<name>.so with hidden symbols (only KO_EXPORT names are visible),
# exposes <folder>/include to users, and installs it into <prefix>/lib.
function(ko_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_LINK} PRIVATE ${A_PRIVATE_LINK})
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

# ko_add_test(<name> SOURCES ... LINK ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r])
# A GoogleTest program registered with ctest (one ctest entry per test case).
# Test cases of programs naming the same RESOURCE_LOCK never run at once.
function(ko_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${KO_TEST_COMPILE_OPTIONS})
  ko_use_test_pch(${name} ko_test_pch)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(lock "")
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  # Unit tests join one target, so a build can make only them (the
  # sanitizer stage of the test script does).
  if("unit" IN_LIST A_LABELS)
    if(NOT TARGET ko_unit_tests)
      add_custom_target(ko_unit_tests)
    endif()
    add_dependencies(ko_unit_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ${lock})
endfunction()
