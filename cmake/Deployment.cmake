# Deployment values, fixed at build time; nothing reads them from the environment at run time.
set(ORVEL_WEB_HOST "app.zentri.io" CACHE STRING "Web service host name")
set(ORVEL_AUTH_DOMAIN "zentri.eu.auth0.com" CACHE STRING "Identity provider host name")
set(ORVEL_AUTH_CLIENT_ID "0rvelDesktopRecorderClient00000" CACHE STRING "OAuth client identifier (32 letters and digits)")
set(ORVEL_UPDATE_HOST "${ORVEL_WEB_HOST}" CACHE STRING "Host of the latest-version file")
# The path is fixed; only the host is configurable.
set(ORVEL_UPDATE_URL "https://${ORVEL_UPDATE_HOST}/orvel-desktop-recorder/latest-version.txt")
set(ORVEL_API_BASE_URL "https://${ORVEL_WEB_HOST}/api/zentri")
set(ORVEL_AUTH_AUDIENCE "${ORVEL_API_BASE_URL}/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment.h.in ${PROJECT_BINARY_DIR}/generated/deployment.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
