# A shared module the program carries inside itself and loads when it first
# needs it (internal/base/carried_module.h): the libraries the module links
# are mapped only then, and the module always matches the program.
#
#   quorel_carried_module(<target> SYMBOL <name> SOURCES ... LIBS ...)
#
# makes the module <target> (<target>.so in this build folder, its path in
# ${<target>_file}) and the object library <target>_blob holding its bytes
# between the symbols <name>_start and <name>_end, for the program's link.
# The module takes nothing of the program's libraries: everything it needs
# resolves at its own link.
function(quorel_carried_module target)
  cmake_parse_arguments(ARG "" "SYMBOL" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.so)
  if(NOT QUOREL_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  # ccache cannot see a file the assembler includes, so the blob's one source
  # is always compiled.
  set(blob_src ${CMAKE_SOURCE_DIR}/cmake/carried_module_blob.cpp)
  add_library(${target}_blob OBJECT ${blob_src})
  set_target_properties(${target}_blob PROPERTIES CXX_COMPILER_LAUNCHER "")
  target_compile_definitions(${target}_blob PRIVATE
    QUOREL_CARRIED_FILE="${file}" QUOREL_CARRIED_SYMBOL=${ARG_SYMBOL})
  set_property(SOURCE ${blob_src} TARGET_DIRECTORY ${target}_blob APPEND PROPERTY
    OBJECT_DEPENDS ${file})
  add_dependencies(${target}_blob ${target})
  set(${target}_file ${file} PARENT_SCOPE)
endfunction()
