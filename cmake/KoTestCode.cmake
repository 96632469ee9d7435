# How test code is compiled: its flags in the optimised build and the
# precompiled header it shares. Included by KoLibrary.cmake.

# Test code (the test programs, and the static helper libraries under tests/
# that only tests link) is mostly test-framework templates: in the optimised
# build it is compiled at -O1 with line tables only, which halves its compile
# time and still gives sanitizer reports and backtraces their lines (without
# optimisation, tests that check long traces take twice as long). The code
# under test, and test helpers that benchmarks link, keep the build's flags.
# A sanitizer build is made for its reports, not for stepping through tests:
# there test code has line tables only as well (a quarter less compile time
# for it).
set(KO_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
if(KO_SANITIZE)
  list(APPEND KO_TEST_COMPILE_OPTIONS $<$<CONFIG:Debug>:-g1>)
endif()

# The headers nearly every test file includes, parsed once per build into a
# precompiled header that the test code reuses. GCC takes a precompiled
# header only when it was made with the same flags, so there are two: one for
# programs (-fPIE) and one for static libraries (-fPIC).
set(KO_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <thread> <vector>
  <arpa/inet.h> <fcntl.h> <netinet/in.h> <signal.h> <sys/socket.h> <sys/stat.h> <sys/wait.h>
  <unistd.h>)
set(KO_TEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/ko_test_pch.cpp)

# ko_test_pch_carriers(): makes the two targets that own the precompiled
# headers, ko_test_pch (a program) and ko_test_pch_lib (a static library).
# Called in the tests' directory before any test is added, so that the
# carriers get exactly the flags of the test code there.
function(ko_test_pch_carriers)
  add_executable(ko_test_pch ${KO_TEST_PCH_SOURCE})
  add_library(ko_test_pch_lib STATIC ${KO_TEST_PCH_SOURCE})
  foreach(carrier ko_test_pch ko_test_pch_lib)
    target_link_libraries(${carrier} PRIVATE GTest::gtest_main GTest::gmock)
    target_compile_options(${carrier} PRIVATE ${KO_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${carrier} PRIVATE ${KO_TEST_PCH_HEADERS})
  endforeach()
endfunction()

# ko_use_test_pch(<target> <carrier>): <target>'s C++ files start from the
# carrier's precompiled header. Should the target's flags ever differ from
# the carrier's, GCC says so and parses the headers as usual instead.
# With the precompiled header, GCC 12 at -O1 inlines std::string's
# concatenation differently and then reports copies of a long literal into a
# string as out of bounds or overflowing (a known false report of that
# compiler), so test code using it goes without those two checks in the
# optimised build. They have no effect without optimisation (the sanitizer
# build), where AddressSanitizer checks the test code's accesses for real.
function(ko_use_test_pch target carrier)
  if(TARGET ${carrier})
    target_precompile_headers(${target} REUSE_FROM ${carrier})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:-Wno-array-bounds -Wno-stringop-overflow>)
  endif()
endfunction()

# The targets defined in <dir> and the directories below it.
function(_ko_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _ko_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets <targets> link, directly or through other libraries
# (including themselves).
function(_ko_link_closure out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    # $<LINK_ONLY:x>: a static library's private link
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      list(APPEND links ${own})
    endif()
    foreach(l ${links})
      if(l AND NOT l MATCHES "NOTFOUND$")
        list(APPEND pending ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# ko_tune_test_libraries(<tests dir>): once every target exists, gives the
# static libraries under <tests dir> that nothing outside it links the test
# programs' flags, and those that use the test framework (directly or through
# another library) the precompiled header.
function(ko_tune_test_libraries tests_dir)
  _ko_targets_below(${tests_dir} test_targets)
  _ko_targets_below(${PROJECT_SOURCE_DIR} all_targets)
  set(outside "")
  foreach(t ${all_targets})
    if(NOT t IN_LIST test_targets)
      list(APPEND outside ${t})
    endif()
  endforeach()
  _ko_link_closure(linked_outside ${outside})
  foreach(t ${test_targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR t STREQUAL "ko_test_pch_lib" OR t IN_LIST linked_outside)
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${KO_TEST_COMPILE_OPTIONS})
    _ko_link_closure(links ${t})
    list(FILTER links INCLUDE REGEX "^GTest::")
    if(links)
      ko_use_test_pch(${t} ko_test_pch_lib)
    endif()
  endforeach()
endfunction()
