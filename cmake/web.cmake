# Builds the front end with Vite and packs its output into the executable:
# every file Brotli-compressed into one blob (linked with .incbin) plus a
# generated index with offsets and the CSP hashes of the script files.

find_program(NPM_EXECUTABLE npm REQUIRED)

set(QUORVANE_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUORVANE_WEB_OUT ${CMAKE_BINARY_DIR}/web-dist)
set(QUORVANE_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUORVANE_GENERATED})

# Front-end inputs, without walking node_modules.
file(GLOB QUORVANE_WEB_TOP CONFIGURE_DEPENDS ${QUORVANE_WEB_DIR}/*)
set(QUORVANE_WEB_INPUTS ${CMAKE_SOURCE_DIR}/config/settings-defaults.json ${CMAKE_SOURCE_DIR}/config/tools.json
                        ${CMAKE_SOURCE_DIR}/config/commands.json)
foreach(entry IN LISTS QUORVANE_WEB_TOP)
  get_filename_component(name ${entry} NAME)
  if(name STREQUAL "node_modules" OR name STREQUAL "dist")
    continue()
  endif()
  if(IS_DIRECTORY ${entry})
    file(GLOB_RECURSE sub CONFIGURE_DEPENDS ${entry}/*)
    list(APPEND QUORVANE_WEB_INPUTS ${sub})
  else()
    list(APPEND QUORVANE_WEB_INPUTS ${entry})
  endif()
endforeach()
list(FILTER QUORVANE_WEB_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")

add_custom_command(
  OUTPUT ${QUORVANE_WEB_OUT}/index.html
  COMMAND ${CMAKE_COMMAND} -E env QUORVANE_WEB_OUT=${QUORVANE_WEB_OUT}
          ${NPM_EXECUTABLE} run --silent bundle
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORVANE_WEB_OUT}/index.html
  WORKING_DIRECTORY ${QUORVANE_WEB_DIR}
  DEPENDS ${QUORVANE_WEB_INPUTS}
  COMMENT "Building the front end"
  VERBATIM)

add_executable(quorvane_pack_assets ${CMAKE_SOURCE_DIR}/tools/pack_assets.cpp)
target_link_libraries(quorvane_pack_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(QUORVANE_ASSET_BLOB ${QUORVANE_GENERATED}/assets.bin)
set(QUORVANE_ASSET_INDEX ${QUORVANE_GENERATED}/asset_index.cpp)
set(QUORVANE_ASSET_ASM ${QUORVANE_GENERATED}/asset_blob.S)
# The application icon (cmake/desktop.cmake) joins the page's files as
# "/app-icon.png", after each Vite run, which empties its output first.
add_custom_command(
  OUTPUT ${QUORVANE_WEB_OUT}/app-icon.png
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVANE_PAGE_ICON_SOURCE} ${QUORVANE_WEB_OUT}/app-icon.png
  DEPENDS ${QUORVANE_PAGE_ICON_SOURCE} ${QUORVANE_WEB_OUT}/index.html
  COMMENT "Adding the application icon to the page"
  VERBATIM)

add_custom_command(
  OUTPUT ${QUORVANE_ASSET_BLOB} ${QUORVANE_ASSET_INDEX}
  COMMAND quorvane_pack_assets ${QUORVANE_WEB_OUT} ${QUORVANE_ASSET_BLOB} ${QUORVANE_ASSET_INDEX}
  DEPENDS quorvane_pack_assets ${QUORVANE_WEB_OUT}/index.html ${QUORVANE_WEB_OUT}/app-icon.png
  COMMENT "Packing the front end"
  VERBATIM)

file(WRITE ${QUORVANE_ASSET_ASM}.in
"    .section .rodata\n\
    .global quorvane_asset_blob\n\
    .global quorvane_asset_blob_end\n\
    .balign 16\n\
quorvane_asset_blob:\n\
    .incbin \"${QUORVANE_ASSET_BLOB}\"\n\
quorvane_asset_blob_end:\n\
    .byte 0\n\
    .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QUORVANE_ASSET_ASM}.in ${QUORVANE_ASSET_ASM} COPYONLY)
# src/CMakeLists.txt links the blob into quorvane_lib and re-assembles it
# when the packed front end changes.

add_custom_target(quorvane_assets DEPENDS ${QUORVANE_ASSET_BLOB} ${QUORVANE_ASSET_INDEX})

# The settings defaults are one file that both halves read: the front end
# imports it, the native side links it in here.
set(QUORVANE_DEFAULTS_ASM ${QUORVANE_GENERATED}/settings_defaults.S)
file(WRITE ${QUORVANE_DEFAULTS_ASM}.in
"    .section .rodata\n\
    .global quorvane_settings_defaults\n\
    .global quorvane_settings_defaults_end\n\
quorvane_settings_defaults:\n\
    .incbin \"${CMAKE_SOURCE_DIR}/config/settings-defaults.json\"\n\
quorvane_settings_defaults_end:\n\
    .byte 0\n\
    .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QUORVANE_DEFAULTS_ASM}.in ${QUORVANE_DEFAULTS_ASM} COPYONLY)

# src/CMakeLists.txt links it into quorvane_state and re-assembles it when the
# file changes.

# The relay the window puts into the page's top frame, its two ends
# (src/platform/relay/), each linked in as a text ended by a NUL.
set(QUORVANE_RELAY_ASM ${QUORVANE_GENERATED}/relay.S)
file(WRITE ${QUORVANE_RELAY_ASM}.in
"    .section .rodata\n\
    .global quorvane_relay_page_end\n\
quorvane_relay_page_end:\n\
    .incbin \"${CMAKE_SOURCE_DIR}/src/platform/relay/page_end.js\"\n\
    .byte 0\n\
    .global quorvane_relay_world_end\n\
quorvane_relay_world_end:\n\
    .incbin \"${CMAKE_SOURCE_DIR}/src/platform/relay/world_end.js\"\n\
    .byte 0\n\
    .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QUORVANE_RELAY_ASM}.in ${QUORVANE_RELAY_ASM} COPYONLY)
# src/CMakeLists.txt links it into quorvane_platform and re-assembles it when
# either end changes.

# So is the tool table: the front end imports it, the gateway links it in
# (src/CMakeLists.txt, as the defaults).
set(QUORVANE_TOOLS_ASM ${QUORVANE_GENERATED}/tool_table.S)
file(WRITE ${QUORVANE_TOOLS_ASM}.in
"    .section .rodata\n\
    .global quorvane_tool_table\n\
    .global quorvane_tool_table_end\n\
quorvane_tool_table:\n\
    .incbin \"${CMAKE_SOURCE_DIR}/config/tools.json\"\n\
quorvane_tool_table_end:\n\
    .byte 0\n\
    .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QUORVANE_TOOLS_ASM}.in ${QUORVANE_TOOLS_ASM} COPYONLY)
