# How much disk a build takes. The checked build (sanitizers, debug info) of
# every test program came to 17 GB, most of it copies and records: each static
# library repeated its objects, every executable carried millions of relative
# relocations for the sanitizers' static records, and full debug info.
include(CheckLinkerFlag)

# Thin archives: a library names its objects instead of copying them.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Relative relocations packed into a bitmap (glibc 2.36 and binutils 2.38 on).
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUOREL_HAVE_RELR)
if(QUOREL_HAVE_RELR)
  add_link_options("-Wl,-z,pack-relative-relocs")
endif()

# Debug info compressed in objects and programs; readers (gdb, addr2line, the
# sanitizers' symbolizer) decompress it themselves.
if(CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# GCC's alignment check puts a check and a static record on every access
# through a pointer or reference: 40% of the checked build's objects and of its
# programs' data. x86-64, the only target, loads misaligned data as it is; the
# other undefined-behaviour checks stay, and the fuzz harnesses (clang) keep it.
if(QUOREL_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-sanitize=alignment)
endif()
