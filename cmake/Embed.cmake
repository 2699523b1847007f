# Read-only file trees laid into the program.
#
# plumtide_embed(NAME <name> DIR <folder> [DEPENDS <targets>...])
# defines the library plumtide_embed_<name>, which provides
#   const plumtide::base::FileTree& plumtide::embedded::<name>();
# with every regular file below <folder>, addressed by its path relative to it ("a/b.txt").
# The generator runs at every build and rewrites its output only when a file changed.

set(PLUMTIDE_EMBEDGEN_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embedgen.cpp)

function(plumtide_embed)
  cmake_parse_arguments(E "" "NAME;DIR" "DEPENDS" ${ARGN})
  if(NOT TARGET plumtide_embedgen)
    add_executable(plumtide_embedgen ${PLUMTIDE_EMBEDGEN_SOURCE})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.cpp)
  add_custom_target(plumtide_embed_${E_NAME}_gen
    COMMAND plumtide_embedgen ${E_NAME} ${E_DIR} ${out}
    BYPRODUCTS ${out}
    DEPENDS plumtide_embedgen ${E_DEPENDS}
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  add_library(plumtide_embed_${E_NAME} STATIC ${out})
  add_dependencies(plumtide_embed_${E_NAME} plumtide_embed_${E_NAME}_gen)
  target_link_libraries(plumtide_embed_${E_NAME} PUBLIC plumtide::base)
endfunction()
