# Build-time settings: read from corvane.settings (git-ignored, the installation's
# own values) or, when there is none, from corvane.settings.example. The values go
# into a generated header; none of them is ever printed.
set(CORVANE_SETTINGS_FILE "" CACHE FILEPATH "Settings file (default: corvane.settings, else the example)")
if(CORVANE_SETTINGS_FILE STREQUAL "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/corvane.settings)
    set(_settings ${CMAKE_SOURCE_DIR}/corvane.settings)
  else()
    set(_settings ${CMAKE_SOURCE_DIR}/corvane.settings.example)
  endif()
else()
  set(_settings ${CORVANE_SETTINGS_FILE})
endif()
# The settings file this build uses, for tests that read its values.
set(CORVANE_SETTINGS_IN_USE ${_settings})

# corvane_settings_header(<settings file> <output folder>): writes
# <output folder>/corvane_settings.h from a settings file; used for the build's own
# settings and for tests that need settings of their own. Every value is checked against
# what the firmware can use (tools/settings_header.py); an error names the file, the line
# and the setting, never the value.
find_program(CORVANE_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(CORVANE_SETTINGS_TOOL ${CMAKE_CURRENT_LIST_DIR}/../tools/settings_header.py)
function(corvane_settings_header settings out_dir)
  execute_process(
    COMMAND ${CORVANE_PYTHON3} -B ${CORVANE_SETTINGS_TOOL} ${settings} ${out_dir}/corvane_settings.h
    RESULT_VARIABLE _result
    ERROR_VARIABLE _error
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_error}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${settings} ${CORVANE_SETTINGS_TOOL})
endfunction()

set(CORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
corvane_settings_header(${_settings} ${CORVANE_GENERATED_DIR})
