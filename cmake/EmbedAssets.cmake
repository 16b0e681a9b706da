# orvel_embed_assets(TARGET target DIR folder)
# Compiles every file of the interface's build output folder into `target` as a Brotli-compressed
# table with its script hashes (tools/embed_assets.cpp). The folder is whatever the interface
# build produces; until the real interface exists, ui/static holds a minimal page.
set(ORVEL_UI_DIR "${PROJECT_SOURCE_DIR}/ui/static" CACHE PATH "The interface's build output folder")

add_executable(orvel-embed-assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(orvel-embed-assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orvel-embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

function(orvel_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;DIR" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${ARG_DIR}/*)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets_table.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND orvel-embed-assets ${ARG_DIR} ${output}
    DEPENDS orvel-embed-assets ${inputs}
    COMMENT "Embedding the interface from ${ARG_DIR}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
