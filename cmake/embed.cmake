# jyr_embed_assets(SYMBOL name DIR folder OUT file.cpp [DEPENDS files...])
# Adds the build step that compresses the files of DIR and writes OUT, which defines
# std::span<const Asset> jyr_transfer_lib::platform::<name>() (desktop/platform/assets.hpp).
function(jyr_embed_assets)
  cmake_parse_arguments(E "" "SYMBOL;DIR;OUT" "DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${E_OUT}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${E_OUT} -DSYMBOL=${E_SYMBOL}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${E_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
endfunction()

# The page of the program: the Vite build of ui/ when the tree has it (its npm packages are
# installed by scripts/install-deps), else the fixture page of the tests. Sets ${out_var} to the
# generated source that defines ui_assets().
function(jyr_ui_assets out_var)
  set(out ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
  set(ui ${CMAKE_SOURCE_DIR}/ui)
  if(EXISTS ${ui}/package.json)
    find_program(NPM npm REQUIRED)
    set(dist ${CMAKE_BINARY_DIR}/ui-dist)
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/* ${ui}/*.html ${ui}/*.json ${ui}/*.ts
         ${ui}/*.js ${ui}/*.mjs)
    list(FILTER ui_sources EXCLUDE REGEX "/node_modules/|/dist/")
    add_custom_command(OUTPUT ${dist}/index.html
      COMMAND ${NPM} --prefix ${ui} run build -- --outDir ${dist} --emptyOutDir
      DEPENDS ${ui_sources} ${CMAKE_SOURCE_DIR}/desktop/commands/manifest.json
      COMMENT "Building the web UI (Vite)"
      VERBATIM)
    jyr_embed_assets(SYMBOL ui_assets DIR ${dist} OUT ${out} DEPENDS ${dist}/index.html)
  else()
    message(STATUS "ui/ is not part of this tree: the program shows the fixture page of the tests")
    set(page ${CMAKE_SOURCE_DIR}/tests/fixtures/page)
    file(GLOB page_files CONFIGURE_DEPENDS ${page}/*)
    jyr_embed_assets(SYMBOL ui_assets DIR ${page} OUT ${out} DEPENDS ${page_files})
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
