# quorel_module(<name> DEPS <targets...> [TEST_DEPS <targets...>] [SUBDIRS <folders...>]
#               [CONCURRENCY <gtest filter>] [SLOW <gtest filter>])
#
# Builds internal/<name> as the static library quorel_<name> from every .cpp in
# the folder and in its SUBDIRS (a large module's concerns) that is not a test, and its tests (*_test.cpp) into one executable
# quorel_<name>_test registered with CTest under the label <name>. Sources under
# testing/ form the test-only library quorel_<name>_testing when present.
# CONCURRENCY names the suites that `make test-tsan` runs (label "concurrency").
# SLOW names suites that run as one test <name>.slow, labelled also "slow".
# OWN <suffix> <gtest filter> runs those suites as one test <name>.<suffix>
# (labelled <name>), so the module's CMakeLists can give it properties of its
# own, such as a fixture that builds a peer program first.
# Test programs are compiled without optimisation in the sanitizer builds:
# that halves the compile time of their files, which are half of the build,
# while the code under test keeps its flags.
function(quorel_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
endfunction()

# quorel_unoptimised_when_checked(<sources...>): sources whose templates
# (Beast's WebSocket streams) take minutes to compile at -O1 under the
# sanitizers, holding up the whole build, are compiled without optimisation in
# the sanitizer builds. The release build is unchanged.
function(quorel_unoptimised_when_checked)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0>)
endfunction()

# quorel_needs_program(<target>): the target runs the program, so the program
# is linked before it. Only its link waits (add_dependencies would hold back
# every one of its compiles until the program is linked, the build's tail).
function(quorel_needs_program target)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:quorel>)
endfunction()

function(quorel_module name)
  cmake_parse_arguments(ARG "" "CONCURRENCY;SLOW" "DEPS;TEST_DEPS;SUBDIRS;OWN" ${ARGN})
  set(src_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND src_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()

  set(lib quorel_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB testing_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  file(GLOB testing_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*_test.cpp)
  if(testing_tests)
    list(REMOVE_ITEM testing_srcs ${testing_tests})
    list(APPEND tests ${testing_tests})
  endif()
  if(testing_srcs)
    add_library(${lib}_testing STATIC ${testing_srcs})
    target_link_libraries(${lib}_testing PUBLIC ${lib} GTest::gtest GTest::gmock)
  endif()

  if(tests)
    set(exe ${lib}_test)
    add_executable(${exe} ${tests})
    quorel_test_flags(${exe})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock_main)
    if(TARGET ${lib}_testing)
      target_link_libraries(${exe} PRIVATE ${lib}_testing)
    endif()
    # Every module's tests may use the shared helpers (temporary folders, log
    # capture, fake clock, loopback HTTP server).
    target_link_libraries(${exe} PRIVATE quorel_base_testing)
    set(labels ${name})
    set(filter "")
    set(excluded "")
    if(ARG_SLOW)
      list(APPEND excluded ${ARG_SLOW})
      add_test(NAME ${name}.slow COMMAND ${exe} --gtest_filter=${ARG_SLOW})
      # Slow suites start first (a fresh build folder has no timings for
      # ctest to order by), so none of them is left running alone at the end.
      set_tests_properties(${name}.slow PROPERTIES LABELS "${name};slow" TIMEOUT 600 COST 20)
    endif()
    if(ARG_OWN)
      list(GET ARG_OWN 0 own_suffix)
      list(GET ARG_OWN 1 own_filter)
      list(APPEND excluded ${own_filter})
      add_test(NAME ${name}.${own_suffix} COMMAND ${exe} --gtest_filter=${own_filter})
      set_tests_properties(${name}.${own_suffix} PROPERTIES LABELS "${name}" TIMEOUT 300)
    endif()
    if(excluded)
      list(JOIN excluded ":" excluded_filter)
      set(filter TEST_FILTER "-${excluded_filter}")
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      ${filter}
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
    if(ARG_CONCURRENCY)
      add_test(NAME ${name}.concurrency
               COMMAND ${exe} --gtest_filter=${ARG_CONCURRENCY})
      set_tests_properties(${name}.concurrency PROPERTIES LABELS "concurrency;tsan-only")
    endif()
  endif()
endfunction()
