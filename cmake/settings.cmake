# Build-time settings. The installation's own values are in corvane.settings (git-ignored)
# or the file CORVANE_SETTINGS_FILE names; without either, the committed example. The board
# image and the demo are built from them. A build that runs the tests (every host build
# unless CORVANE_TEST_SETTINGS is off: the tests, the fuzz targets, the bench) is built from
# the tests' fixed settings, the example, whatever the installation's hold: the tests know
# its network, its login and its cards. The values go into a generated header; none of them
# is ever printed, only the file's path.
set(CORVANE_SETTINGS_FILE "" CACHE FILEPATH
  "The installation's settings file, relative to the source folder (default: corvane.settings, else the example)")
if(CORVANE_TARGET_BUILD)
  set(_test_settings_default OFF)
else()
  set(_test_settings_default ON)
endif()
option(CORVANE_TEST_SETTINGS "Build from the tests' fixed settings (the example), not the installation's"
  ${_test_settings_default})
set(CORVANE_EXAMPLE_SETTINGS ${CMAKE_SOURCE_DIR}/corvane.settings.example)

if(NOT CORVANE_SETTINGS_FILE STREQUAL "")
  get_filename_component(CORVANE_INSTALLATION_SETTINGS ${CORVANE_SETTINGS_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
elseif(EXISTS ${CMAKE_SOURCE_DIR}/corvane.settings)
  set(CORVANE_INSTALLATION_SETTINGS ${CMAKE_SOURCE_DIR}/corvane.settings)
else()
  set(CORVANE_INSTALLATION_SETTINGS ${CORVANE_EXAMPLE_SETTINGS})
endif()

# The settings file this build uses, for tests that read its values.
if(CORVANE_TEST_SETTINGS)
  set(CORVANE_SETTINGS_IN_USE ${CORVANE_EXAMPLE_SETTINGS})
  set(_elsewhere "")
  if(NOT CORVANE_INSTALLATION_SETTINGS STREQUAL CORVANE_EXAMPLE_SETTINGS)
    set(_elsewhere "; ${CORVANE_INSTALLATION_SETTINGS} goes into the board image and the demo")
  endif()
  message(STATUS "Settings: ${CORVANE_SETTINGS_IN_USE}, the tests' fixed settings "
                 "(a test build: CORVANE_TEST_SETTINGS)${_elsewhere}")
else()
  set(CORVANE_SETTINGS_IN_USE ${CORVANE_INSTALLATION_SETTINGS})
  message(STATUS "Settings: ${CORVANE_SETTINGS_IN_USE}")
  if(CORVANE_TARGET_BUILD AND CORVANE_SETTINGS_IN_USE STREQUAL CORVANE_EXAMPLE_SETTINGS)
    message(WARNING "Settings: the board image is built from the example settings (corvane.settings.example): "
                    "it joins no real network and mails no real relay. Copy the example to "
                    "corvane.settings and put the installation's own values there.")
  endif()
endif()

# corvane_settings_header(<settings file> <output folder>): writes
# <output folder>/corvane_settings.h from a settings file; used for the build's own
# settings and for tests that need settings of their own. Every value is checked against
# what the firmware can use (tools/settings_header.py); an error names the file, the line
# and the setting, never the value. A change of the file, of the tool, or a settings file
# that appears or goes in the source folder configures again.
find_program(CORVANE_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(CORVANE_SETTINGS_TOOL ${CMAKE_CURRENT_LIST_DIR}/../tools/settings_header.py)
function(corvane_settings_header settings out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${settings} ${CORVANE_SETTINGS_TOOL})
  execute_process(
    COMMAND ${CORVANE_PYTHON3} -B ${CORVANE_SETTINGS_TOOL} ${settings} ${out_dir}/corvane_settings.h
    RESULT_VARIABLE _result
    ERROR_VARIABLE _error
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_error}")
  endif()
endfunction()

# The source folder's entries change when corvane.settings is made or removed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR})
set(CORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
corvane_settings_header(${CORVANE_SETTINGS_IN_USE} ${CORVANE_GENERATED_DIR})
# Its path, for the scripts that read the build's values (scripts/soak).
file(CONFIGURE OUTPUT ${CORVANE_GENERATED_DIR}/settings_file CONTENT "${CORVANE_SETTINGS_IN_USE}\n")

# The board image carries its settings' digest (CORVANE_SETTINGS_DIGEST, one short hash per
# setting, no value), so that corvane-sim --image can tell an image built from other
# settings than its own. The linker keeps it as a root (--undefined).
set(CORVANE_SETTINGS_DIGEST_SOURCE ${CORVANE_GENERATED_DIR}/corvane_settings_digest.c)
file(CONFIGURE OUTPUT ${CORVANE_SETTINGS_DIGEST_SOURCE} CONTENT
  "// Generated at configure time. Do not edit.\n#include \"corvane_settings.h\"\n\n__attribute__((used)) const char corvane_settings_digest[] = CORVANE_SETTINGS_DIGEST;\n")
