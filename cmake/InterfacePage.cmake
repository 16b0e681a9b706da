# The interface page (ui/): its npm packages installed from the lock file, then built by Vite into
# the build folder whenever a source, the lock file or a build setting changes. The build
# settings are the deployment values of cmake/Deployment.cmake, handed over as the .env file that
# Vite reads.
find_program(NPM_EXECUTABLE npm REQUIRED)

set(ORVEL_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/ui)
set(ORVEL_UI_BUILD_DIR ${PROJECT_BINARY_DIR}/ui/page)
set(ORVEL_UI_ENV_DIR ${PROJECT_BINARY_DIR}/ui/env)

file(CONFIGURE OUTPUT ${ORVEL_UI_ENV_DIR}/.env CONTENT [[
ZENTRI_API_URL=@ORVEL_API_BASE_URL@
AUTH0_DOMAIN=@ORVEL_AUTH_DOMAIN@
AUTH0_CLIENT_ID=@ORVEL_AUTH_CLIENT_ID@
AUTH0_AUDIENCE=@ORVEL_AUTH_AUDIENCE@
AUTH0_CLAIMS_URL=@ORVEL_AUTH_CLAIMS_URL@
ZENTRI_SUPPORT_EMAIL=@ORVEL_SUPPORT_EMAIL@
ZENTRI_MODE=@ORVEL_UI_MODE@
]] @ONLY)

# npm writes this file last, so it marks a finished install.
set(ORVEL_UI_INSTALLED ${ORVEL_UI_SOURCE_DIR}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${ORVEL_UI_INSTALLED}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${ORVEL_UI_SOURCE_DIR}
  DEPENDS ${ORVEL_UI_SOURCE_DIR}/package-lock.json ${ORVEL_UI_SOURCE_DIR}/package.json
  COMMENT "Installing the interface's npm packages"
  VERBATIM)

file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ORVEL_UI_SOURCE_DIR}/src/* ${ORVEL_UI_SOURCE_DIR}/static/*)
add_custom_command(
  OUTPUT ${ORVEL_UI_BUILD_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E env ORVEL_UI_ENV_DIR=${ORVEL_UI_ENV_DIR} ORVEL_UI_OUT=${ORVEL_UI_BUILD_DIR}
          ${NPM_EXECUTABLE} run --silent build -- --logLevel warn
  WORKING_DIRECTORY ${ORVEL_UI_SOURCE_DIR}
  DEPENDS ${ORVEL_UI_INSTALLED} ${ui_sources} ${ORVEL_UI_ENV_DIR}/.env
          ${ORVEL_UI_SOURCE_DIR}/svelte.config.js ${ORVEL_UI_SOURCE_DIR}/vite.config.ts
  COMMENT "Building the interface page"
  VERBATIM)
add_custom_target(orvel_ui_build DEPENDS ${ORVEL_UI_BUILD_DIR}/index.html)
