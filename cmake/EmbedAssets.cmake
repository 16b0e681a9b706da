# orvel_embedded_page(NAME DIR folder [DEPENDS file ...])
# A library whose one generated source compiles every file of `folder` into a Brotli-compressed
# table with its script hashes (tools/embed_assets.cpp), defining `shell::embedded_assets()`.
# DEPENDS names what marks the folder as up to date when a build step produces it; without it
# the folder's files are the dependencies.
add_executable(orvel-embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(orvel-embed-assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orvel-embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

function(orvel_embedded_page name)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS" ${ARGN})
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE ARG_DEPENDS CONFIGURE_DEPENDS ${ARG_DIR}/*)
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}_table.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND orvel-embed-assets ${ARG_DIR} ${output}
    DEPENDS orvel-embed-assets ${ARG_DEPENDS}
    COMMENT "Embedding the page from ${ARG_DIR}"
    VERBATIM)
  add_library(${name} STATIC ${output})
  target_link_libraries(${name} PUBLIC orvel_shell)
endfunction()
