# The Windows programs: yorvi-downloader.exe (GUI subsystem: no console window; a double
# click opens the window) and its console twin yorvi-downloader.com from the same sources, so
# that "yorvi-downloader search ..." typed in a console runs the command line there (the
# search order of PATHEXT takes .com first). Both carry the logo, the version block in
# Chinese (PRC) and the manifest.
set(YORVI_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," YORVI_VERSION_COMMAS "${YORVI_VERSION4}")
set(_gen "${CMAKE_BINARY_DIR}/generated")
set(YORVI_ICON "${_gen}/yorvi-downloader.ico")
set(YORVI_MANIFEST "${_gen}/yorvi-downloader.manifest")
find_program(YORVI_PYTHON3 python3 REQUIRED)
add_custom_command(OUTPUT "${YORVI_ICON}"
  COMMAND ${YORVI_PYTHON3} ${CMAKE_SOURCE_DIR}/packaging/windows/make_icon.py
          ${CMAKE_SOURCE_DIR}/packaging/icons/256.png "${YORVI_ICON}"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/make_icon.py ${CMAKE_SOURCE_DIR}/packaging/icons/256.png
  VERBATIM)
add_custom_target(yorvi_icon DEPENDS "${YORVI_ICON}")
configure_file(packaging/windows/yorvi-downloader.manifest.in "${YORVI_MANIFEST}" @ONLY)
# The resource compiler reads the script as UTF-8.
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")

function(yorvi_windows_resources target original)
  set(YORVI_ORIGINAL_NAME "${original}")
  set(rc "${_gen}/${target}.rc")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/yorvi-downloader.rc.in "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${YORVI_ICON};${YORVI_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
  add_dependencies(${target} yorvi_icon)
endfunction()

yorvi_windows_resources(yorvi-downloader yorvi-downloader.exe)
target_link_options(yorvi-downloader PRIVATE -mwindows)

add_executable(yorvi-downloader-console src/app/main.cpp $<TARGET_OBJECTS:yorvi_assets>)
target_link_libraries(yorvi-downloader-console PRIVATE yorvi_core)
set_target_properties(yorvi-downloader-console PROPERTIES
  OUTPUT_NAME yorvi-downloader SUFFIX .com RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_link_options(yorvi-downloader-console PRIVATE -mconsole)
yorvi_windows_resources(yorvi-downloader-console yorvi-downloader.com)
