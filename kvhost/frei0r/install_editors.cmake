# Run by `cmake --install`: puts the filter's pages where the editors installed on this machine
# read them. Shotcut reads filter pages only from its own installation, so the page is also
# copied beside Shotcut's own filters (found from the shotcut on PATH). Kdenlive files an effect
# under a category only through its one category list, the first kdenliveeffectscategory.rc on
# its data path; the list Kdenlive came with is written again under the prefix (searched first)
# with the loupe added to its "Transform, Distort and Perspective" group.
set(page "${VIZOREL_SHOTCUT_PAGE}")
find_program(shotcut_program shotcut)
if(shotcut_program)
  get_filename_component(shotcut_bin "${shotcut_program}" REALPATH)
  get_filename_component(shotcut_bin "${shotcut_bin}" DIRECTORY)
  set(shotcut_filters "${shotcut_bin}/../share/shotcut/qml/filters")
  if(IS_DIRECTORY "${shotcut_filters}")
    get_filename_component(shotcut_filters "${shotcut_filters}" ABSOLUTE)
    message(STATUS "Installing: Shotcut's page into ${shotcut_filters}/vizorel")
    file(INSTALL ${page}/meta.qml ${page}/ui.qml ${page}/vui.qml
         DESTINATION "${shotcut_filters}/vizorel")
  endif()
endif()

set(category_file "")
foreach(dir /usr/share /usr/local/share)
  if(EXISTS "${dir}/kdenlive/kdenliveeffectscategory.rc" AND NOT category_file)
    set(category_file "${dir}/kdenlive/kdenliveeffectscategory.rc")
  endif()
endforeach()
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/kdenlive/kdenliveeffectscategory.rc")
if(category_file AND NOT category_file STREQUAL target)
  file(READ "${category_file}" categories)
  if(NOT categories MATCHES "frei0r\\.vizorel")
    string(REGEX REPLACE
      "<group list=\"([^\"]*)\">([ \t\r\n]*<text>Transform, Distort and Perspective</text>)"
      "<group list=\"\\1,frei0r.vizorel\">\\2" categories "${categories}")
  endif()
  message(STATUS "Installing: ${target} (Kdenlive's categories with the loupe)")
  file(WRITE "${target}" "${categories}")
endif()
