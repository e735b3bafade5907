# What the desktop needs of the program: the application icon at the sizes of
# the hicolor theme, drawn from the product mark (web/public/mark.svg) at
# build time, and the menu entry. The page serves the 256-pixel icon as
# "/app-icon.png" (web.cmake packs it) and the window shows the same one;
# scripts/install puts the icons and the entry in place.

find_program(QUORVANE_RENDER_SVG gdk-pixbuf-thumbnailer REQUIRED)

# The product's identity as the shell configuration spells it: the icon's
# name, the entry's file name and the window's class are all the identifier.
file(READ ${CMAKE_SOURCE_DIR}/config/shell_config.hpp QUORVANE_SHELL_CONFIG)
string(REGEX MATCH "std::string_view identifier = \"([^\"]+)\"" matched "${QUORVANE_SHELL_CONFIG}")
set(QUORVANE_ID "${CMAKE_MATCH_1}")
string(REGEX MATCH "std::string_view description = \"([^\"]+)\"" matched "${QUORVANE_SHELL_CONFIG}")
set(QUORVANE_DESCRIPTION "${CMAKE_MATCH_1}")
if(NOT QUORVANE_ID MATCHES "^[a-z][a-z0-9]*(\\.[a-z][a-z0-9]*)+$")
  message(FATAL_ERROR "config/shell_config.hpp: no reverse-DNS identifier found")
endif()

# The mark's strokes, every path of it in order, become the icon's path.
file(READ ${CMAKE_SOURCE_DIR}/web/public/mark.svg QUORVANE_MARK)
string(REGEX MATCHALL " d=\"[^\"]+\"" QUORVANE_MARK_PATHS "${QUORVANE_MARK}")
if(NOT QUORVANE_MARK_PATHS)
  message(FATAL_ERROR "web/public/mark.svg: no path found")
endif()
set(QUORVANE_MARK_PATH "")
foreach(attribute IN LISTS QUORVANE_MARK_PATHS)
  string(REGEX REPLACE " d=\"([^\"]+)\"" "\\1" d "${attribute}")
  string(APPEND QUORVANE_MARK_PATH "${d}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/public/mark.svg ${CMAKE_SOURCE_DIR}/config/shell_config.hpp)

set(QUORVANE_DESKTOP_OUT ${CMAKE_BINARY_DIR}/desktop)
set(QUORVANE_ICON_SVG ${QUORVANE_DESKTOP_OUT}/app-icon.svg)
configure_file(${CMAKE_SOURCE_DIR}/desktop/app-icon.svg.in ${QUORVANE_ICON_SVG} @ONLY)
# The entry's Exec line names the installed executable, which only the
# install knows: that placeholder stays for scripts/install.
set(QUORVANE_EXEC "@QUORVANE_EXEC@")
configure_file(${CMAKE_SOURCE_DIR}/desktop/quorvane.desktop.in ${QUORVANE_DESKTOP_OUT}/${QUORVANE_ID}.desktop.in @ONLY)

set(QUORVANE_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QUORVANE_ICONS "")
foreach(size IN LISTS QUORVANE_ICON_SIZES)
  set(png ${QUORVANE_DESKTOP_OUT}/icons/hicolor/${size}x${size}/apps/${QUORVANE_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVANE_DESKTOP_OUT}/icons/hicolor/${size}x${size}/apps
    COMMAND ${QUORVANE_RENDER_SVG} -s ${size} ${QUORVANE_ICON_SVG} ${png}
    DEPENDS ${QUORVANE_ICON_SVG}
    COMMENT "Drawing the ${size}-pixel icon"
    VERBATIM)
  list(APPEND QUORVANE_ICONS ${png})
endforeach()
set(QUORVANE_PAGE_ICON_SOURCE ${QUORVANE_DESKTOP_OUT}/icons/hicolor/256x256/apps/${QUORVANE_ID}.png)
add_custom_target(quorvane_icons ALL DEPENDS ${QUORVANE_ICONS})
