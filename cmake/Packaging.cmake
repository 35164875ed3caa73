# The build's generated header, the installed layout (`cmake --install`) and the Debian
# package (CPack DEB, `scripts/package`). The program finds its plugin and its data relative
# to its own folder, so the same binary runs from the build folder, from any install prefix
# and from the package.

# Reverse-DNS id of the application: names the menu entry, the icons and the AppStream file.
set(YORVI_APP_ID io.github.yorvi.musicdownloader)
set(YORVI_DATA_DIR "${CMAKE_INSTALL_DATADIR}/yorvi-downloader")
set(YORVI_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/yorvi-downloader")
file(RELATIVE_PATH YORVI_DATA_RELDIR "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${YORVI_DATA_DIR}")
get_filename_component(YORVI_BINDIR_NAME "${CMAKE_INSTALL_BINDIR}" NAME)

# The date of the newest entry of packaging/changelog is the release date of this version
# (AppStream and the manual page carry it).
file(STRINGS packaging/changelog YORVI_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
if(NOT YORVI_CHANGELOG_TRAILER MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: no dated entry")
endif()
set(_day "${CMAKE_MATCH_1}")
set(_year "${CMAKE_MATCH_3}")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months "${CMAKE_MATCH_2}" _month)
math(EXPR _month "${_month} + 1")
if(_month LESS 10)
  set(_month "0${_month}")
endif()
if(_day LESS 10)
  set(_day "0${_day}")
endif()
set(YORVI_RELEASE_DATE "${_year}-${_month}-${_day}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)

set(YORVI_GENERATED "${CMAKE_BINARY_DIR}/generated")
configure_file(cmake/yorvi_config.h.in "${YORVI_GENERATED}/yorvi_config.h" @ONLY)
target_include_directories(yorvi_util PUBLIC "${YORVI_GENERATED}")
configure_file(packaging/metainfo.xml.in "${YORVI_GENERATED}/${YORVI_APP_ID}.metainfo.xml" @ONLY)
configure_file(packaging/yorvi-downloader.1.in "${YORVI_GENERATED}/yorvi-downloader.1" @ONLY)

# Debian wants the changelog and the manual page compressed at the highest level, without
# a time stamp or a name inside.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(doc IN ITEMS
    "packaging/changelog|changelog.gz"
    "${YORVI_GENERATED}/yorvi-downloader.1|yorvi-downloader.1.gz")
  string(REPLACE "|" ";" doc "${doc}")
  list(GET doc 0 from)
  list(GET doc 1 to)
  cmake_path(ABSOLUTE_PATH from BASE_DIRECTORY "${CMAKE_SOURCE_DIR}")
  add_custom_command(OUTPUT "${YORVI_GENERATED}/${to}"
    COMMAND ${GZIP_PROGRAM} -9 -n -c "${from}" > "${YORVI_GENERATED}/${to}"
    DEPENDS "${from}" VERBATIM)
  list(APPEND YORVI_COMPRESSED_DOCS "${YORVI_GENERATED}/${to}")
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${YORVI_COMPRESSED_DOCS})

# Installs that strip (the package's) use Debian's strip options.
if(CMAKE_STRIP)
  set(YORVI_STRIP "${CMAKE_STRIP}")
  configure_file(cmake/debian_strip.sh.in "${YORVI_GENERATED}/debian_strip.sh" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_STRIP "${YORVI_GENERATED}/debian_strip.sh")
endif()

# Folders 0755 and plain files 0644 whatever the umask; programs 0755.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS yorvi-downloader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET yorvi-downloader-gtk)
  # A plugin opened with dlopen is not run: 0644, like any shared object.
  install(TARGETS yorvi-downloader-gtk LIBRARY DESTINATION ${YORVI_PLUGIN_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES packaging/${YORVI_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${YORVI_GENERATED}/${YORVI_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size IN ITEMS 48 128 256)
  install(FILES packaging/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${YORVI_APP_ID}.png)
endforeach()
install(FILES packaging/icons/scalable.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${YORVI_APP_ID}.svg)
install(FILES "${YORVI_GENERATED}/yorvi-downloader.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright "${YORVI_GENERATED}/changelog.gz" DESTINATION ${YORVI_DOC_DIR})
# The built-in source script is not part of the sources; a build that is given one ships it.
set(YORVI_SOURCE_SCRIPT "" CACHE FILEPATH "Built-in source script to install into the data folder")
if(YORVI_SOURCE_SCRIPT)
  install(FILES "${YORVI_SOURCE_SCRIPT}" DESTINATION ${YORVI_DATA_DIR}
          RENAME "OrvathSVIP音源v1.3.0.protected.js")
endif()

# The Debian package: `scripts/package` (or `cpack` in a configured build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yorvi-downloader)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "yorvi-downloader maintainers <maintainers@yorvi-downloader.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music downloader for four Chinese music platforms")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Searches KuGou, KuWo, NetEase Cloud Music and QQ Music, finds and checks a
direct audio link (128k, 320k or FLAC), downloads the song into a folder of
the user's choice and writes title, artist, album, cover and lyrics into the
file.
.
The interface is a web page served on the loopback address and shown in a
GTK/WebKitGTK window; without a display the program runs as a background
service and the page opens in any browser.")
# Libraries from dpkg-shlibdeps (the window plugin's included), plus what is not linked:
# xdg-open, which the program starts, and the certificates its HTTPS requests check against.
# The page is Chinese: a CJK font, where the desktop has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
