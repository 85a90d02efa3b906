# The web app: installed from its lock file, built by Vite, embedded as a table that the API serves. Without
# TARNWELL_UI the table is empty.
set(TW_UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(TW_UI_GEN ${CMAKE_BINARY_DIR}/generated/ui_files.cpp)
if(TARNWELL_UI)
  find_program(TW_NPM npm)
  find_program(TW_NODE node)
  if(NOT TW_NPM OR NOT TW_NODE)
    message(FATAL_ERROR "The web app needs node and npm (bash scripts/install-deps), or configure with "
                        "-DTARNWELL_UI=OFF for an engine without it.")
  endif()
  set(TW_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  add_custom_command(
    OUTPUT ${TW_UI_DIR}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -DUI=${TW_UI_DIR} -DNPM=${TW_NPM} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/npm-ci.cmake
    DEPENDS ${TW_UI_DIR}/package-lock.json ${TW_UI_DIR}/package.json ${CMAKE_CURRENT_SOURCE_DIR}/cmake/npm-ci.cmake
    COMMENT "Installing the web app's packages (npm ci)"
    VERBATIM)
  # One target runs the install, so that the desktop's folder (its font) and the web app never run it at once.
  add_custom_target(tw_ui_packages DEPENDS ${TW_UI_DIR}/node_modules/.package-lock.json)
  file(GLOB_RECURSE ui_srcs CONFIGURE_DEPENDS ${TW_UI_DIR}/src/* ${TW_UI_DIR}/public/*)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
    COMMAND ${TW_NPM} exec --offline -- tsc --noEmit -p tsconfig.json
    COMMAND ${TW_NPM} exec --offline -- vite build --logLevel warn --outDir ${TW_UI_DIST} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
    WORKING_DIRECTORY ${TW_UI_DIR}
    DEPENDS ${ui_srcs} ${TW_UI_DIR}/index.html ${TW_UI_DIR}/vite.config.ts ${TW_UI_DIR}/tsconfig.json
            ${TW_UI_DIR}/node_modules/.package-lock.json
    COMMENT "Building the web app (vite build)"
    VERBATIM)
  add_custom_command(
    OUTPUT ${TW_UI_GEN}
    COMMAND ${CMAKE_COMMAND} -DDIST=${TW_UI_DIST} -DOUT=${TW_UI_GEN} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding the web app"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${TW_UI_GEN}
    COMMAND ${CMAKE_COMMAND} -DOUT=${TW_UI_GEN} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding an empty web app table"
    VERBATIM)
endif()
add_library(tarnwell_ui STATIC ${TW_UI_GEN})
if(TARNWELL_UI)
  add_dependencies(tarnwell_ui tw_ui_packages)
endif()
target_include_directories(tarnwell_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
target_link_libraries(tw_api PUBLIC tarnwell_ui)
