# The code points the link opener refuses as invisible come from the Unicode
# Character Database of the build machine (Debian's unicode-data package), so
# the table follows Unicode instead of a list kept by hand. The generated
# source names the Unicode version it was made from.

set(QUORVANE_UNICODE_DATA /usr/share/unicode CACHE PATH
    "Folder of the Unicode Character Database files the invisible code points are read from")
set(QUORVANE_UNICODE_FILES ${QUORVANE_UNICODE_DATA}/DerivedCoreProperties.txt ${QUORVANE_UNICODE_DATA}/PropList.txt)
foreach(file IN LISTS QUORVANE_UNICODE_FILES)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "The Unicode data file ${file} is missing "
                        "(install the unicode-data package or set QUORVANE_UNICODE_DATA)")
  endif()
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVANE_INVISIBLE_RANGES ${QUORVANE_GENERATED}/invisible_ranges.cpp)
add_custom_command(
  OUTPUT ${QUORVANE_INVISIBLE_RANGES}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/unicode_ranges.py
          --data ${QUORVANE_UNICODE_DATA} --out ${QUORVANE_INVISIBLE_RANGES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/unicode_ranges.py ${QUORVANE_UNICODE_FILES}
  COMMENT "Generating the table of invisible code points"
  VERBATIM)
# The default-ignorable code points alone, which the protected-name rule of
# workspace paths drops before it compares a name.
set(QUORVANE_IGNORABLE_RANGES ${QUORVANE_GENERATED}/ignorable_ranges.cpp)
add_custom_command(
  OUTPUT ${QUORVANE_IGNORABLE_RANGES}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/unicode_ranges.py --table ignorable
          --data ${QUORVANE_UNICODE_DATA} --out ${QUORVANE_IGNORABLE_RANGES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/unicode_ranges.py ${QUORVANE_UNICODE_FILES}
  COMMENT "Generating the table of default-ignorable code points"
  VERBATIM)
add_custom_target(quorvane_unicode_tables DEPENDS ${QUORVANE_INVISIBLE_RANGES} ${QUORVANE_IGNORABLE_RANGES})
# src/CMakeLists.txt compiles the first into quorvane_lib, the second into
# quorvane_workspace.
