# Deployment values, fixed at build time; nothing reads them from the environment at run time.
set(ORVEL_WEB_HOST "app.zentri.io" CACHE STRING "Web service host name")
# A placeholder: a real build names its identity tenant here.
set(ORVEL_AUTH_DOMAIN "auth.example.com" CACHE STRING "Identity provider host name")
set(ORVEL_AUTH_CLIENT_ID "0rvelDesktopRecorderClient000000" CACHE STRING "OAuth client identifier (32 letters and digits)")
set(ORVEL_UPDATE_HOST "${ORVEL_WEB_HOST}" CACHE STRING "Host of the latest-version file")
# The path is fixed; only the host is configurable.
set(ORVEL_UPDATE_URL "https://${ORVEL_UPDATE_HOST}/orvel-desktop-recorder/latest-version.txt")
set(ORVEL_API_BASE_URL "https://${ORVEL_WEB_HOST}/api/zentri")
set(ORVEL_AUTH_AUDIENCE "${ORVEL_API_BASE_URL}/")
if(NOT ORVEL_AUTH_DOMAIN MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "ORVEL_AUTH_DOMAIN must be a bare host name, got '${ORVEL_AUTH_DOMAIN}'")
endif()
if(NOT ORVEL_AUTH_CLIENT_ID MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "ORVEL_AUTH_CLIENT_ID must be letters and digits, got '${ORVEL_AUTH_CLIENT_ID}'")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment.h.in ${PROJECT_BINARY_DIR}/generated/deployment.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
