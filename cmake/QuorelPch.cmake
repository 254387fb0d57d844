# Precompiled headers for the heavy standard and third-party headers that most
# files include (the standard library, fmt, nlohmann/json, GoogleTest and
# GoogleMock). Two headers are compiled once per build, each by a tiny object
# library of its own, and every C++ target reuses one of them:
#
#   quorel_pch       the standard library, fmt and nlohmann/json: libraries
#   quorel_test_pch  the same plus GoogleTest and GoogleMock: test programs,
#                    test helpers and the benchmarks
#
# GCC takes a precompiled header only when the flags and the macros its headers
# look at are the same as when it was built; the donors therefore link the same
# imported targets (fmt::fmt adds FMT_SHARED, GTest GTEST_HAS_PTHREAD; every
# file gets -pthread), and a target gets a header only when it links them too.
# A target that links neither (the embedded page) is left alone. A header that
# does not fit is reported by -Winvalid-pch and the compiler reads the headers
# as text, so a mismatch costs time, never correctness.
#
# Off by default: with GCC 12 at -O1 -g and the sanitizers, measured on a
# sample of this tree's files, the headers cost more to load (about 140 and
# 180 MB, and the templates every file then carries) than they save in
# parsing, which is a small share of a file's time here; most of it goes to
# code generation and debug information. Worth measuring again with another
# compiler or flags (-DQUOREL_PCH=ON). A build without them also shows a file
# that forgot an include the precompiled header happened to provide.
#
# ccache takes compiles that use a precompiled header (the -include form CMake
# writes) with the sloppiness set below, also across build folders; no
# -fpch-preprocess or include_file_mtime is needed with ccache 4.7.

option(QUOREL_PCH "Precompile the heavy standard and third-party headers" OFF)
if(QUOREL_PCH)
  # The system libraries' flags (GTK, libsecret) bring -pthread to some files;
  # every file gets it, so all of them agree with the precompiled headers.
  add_compile_options(-pthread)
endif()

set(QUOREL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(QUOREL_TEST_PCH_HEADERS ${QUOREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# ccache caches compiles that use a precompiled header only with these
# sloppiness settings (it cannot see macros or __TIME__ through the header);
# the header itself is hashed by content, so a changed header is still a miss.
function(quorel_ccache_launcher out ccache)
  set(sloppiness "pch_defines,time_macros")
  if(DEFINED ENV{CCACHE_SLOPPINESS} AND NOT "$ENV{CCACHE_SLOPPINESS}" STREQUAL "")
    set(sloppiness "$ENV{CCACHE_SLOPPINESS},${sloppiness}")
  endif()
  if(QUOREL_PCH)
    set(${out} ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness} ${ccache} PARENT_SCOPE)
  else()
    set(${out} ${ccache} PARENT_SCOPE)
  endif()
endfunction()

# Whether `target` links `wanted`, directly or through the targets it links.
function(_quorel_links target wanted out)
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l IN LISTS links)
      # $<LINK_ONLY:x> and similar wrappers of a plain target name.
      string(REGEX REPLACE "^\\$<[A-Z_]+:([^>]+)>$" "\\1" l "${l}")
      if(TARGET ${l})
        get_target_property(aliased ${l} ALIASED_TARGET)
        if(aliased)
          set(l ${aliased})
        endif()
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_quorel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _quorel_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ target of the tree its precompiled header; called once at the
# end of the top-level CMakeLists.txt, when every target exists.
function(quorel_precompile_headers)
  if(NOT QUOREL_PCH)
    return()
  endif()
  set(donor_src ${CMAKE_BINARY_DIR}/quorel_pch_donor.cpp)
  file(CONFIGURE OUTPUT ${donor_src} CONTENT "// Builds the shared precompiled headers.\n")
  foreach(kind IN ITEMS pch test_pch)
    add_library(quorel_${kind} OBJECT ${donor_src})
    target_link_libraries(quorel_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  endforeach()
  target_link_libraries(quorel_test_pch PRIVATE GTest::gmock)
  target_precompile_headers(quorel_pch PRIVATE ${QUOREL_PCH_HEADERS})
  target_precompile_headers(quorel_test_pch PRIVATE ${QUOREL_TEST_PCH_HEADERS})

  get_target_property(gtest_target GTest::gtest ALIASED_TARGET)
  if(NOT gtest_target)
    set(gtest_target GTest::gtest)
  endif()
  get_target_property(fmt_target fmt::fmt ALIASED_TARGET)
  if(NOT fmt_target)
    set(fmt_target fmt::fmt)
  endif()

  _quorel_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^quorel_(test_)?pch$")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    _quorel_links(${t} ${fmt_target} with_fmt)
    if(NOT with_fmt)
      continue()
    endif()
    _quorel_links(${t} ${gtest_target} with_gtest)
    if(with_gtest)
      target_precompile_headers(${t} REUSE_FROM quorel_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM quorel_pch)
    endif()
  endforeach()
endfunction()
