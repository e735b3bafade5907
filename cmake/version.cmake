# The product's version lives in one place: project(VERSION) in the top-level
# CMakeLists.txt. The build generates quorvane_version.hpp from it (the
# version text and the User-Agent of the HTTP client, major.minor) and
# refuses to configure when the front end's package.json says otherwise.

file(READ ${CMAKE_SOURCE_DIR}/web/package.json QUORVANE_PACKAGE_JSON)
string(JSON QUORVANE_WEB_VERSION ERROR_VARIABLE QUORVANE_WEB_VERSION_ERROR GET ${QUORVANE_PACKAGE_JSON} version)
if(QUORVANE_WEB_VERSION_ERROR OR NOT QUORVANE_WEB_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "web/package.json has version \"${QUORVANE_WEB_VERSION}\" but project(VERSION) is "
                      "${PROJECT_VERSION}: change both together")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/package.json)

configure_file(${CMAKE_SOURCE_DIR}/cmake/quorvane_version.hpp.in ${QUORVANE_GENERATED}/quorvane_version.hpp @ONLY)
add_custom_target(quorvane_version_header DEPENDS ${QUORVANE_GENERATED}/quorvane_version.hpp)
