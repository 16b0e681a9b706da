# orvel_library(NAME [DIRS dir ...] [DEPS ...])
# One library per src/ folder, made of every .cpp in the folder (and in the listed sub-folders),
# so several people can add files to one subsystem without touching its CMakeLists.txt.
# A folder without sources yet is an interface target, so the dependency graph stands first.
function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN ITEMS . ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orvel_test(NAME SOURCES ... LIBS ... LABELS subsystem kind [TIMEOUT s] [RUN_SERIAL])
# Every test binary runs with HOME and the XDG folders in a temporary folder of its own
# (tests/support/test_main.cpp). Each case is a ctest entry of its own. RUN_SERIAL: no other test
# runs beside it (it takes the display's focus or presses keys on it).
function(orvel_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvel_test_support)
  if("unit" IN_LIST ARG_LABELS AND TARGET unit_tests)
    add_dependencies(unit_tests ${name})
  endif()
  # A deadline for a hung case, not a bound on its time: under stress-ng --cpu 16 on 8 cores cases
  # that take 20 s on a quiet machine ran past 120 s, each step within its own patience.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(serial FALSE)
  if(ARG_RUN_SERIAL)
    set(serial TRUE)
  endif()
  # The cases are listed when ctest starts, every binary once before the first test runs: on a
  # busy machine a binary that loads the web view's libraries takes longer than the default 5 s.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Labels go on after discovery: the discovery's PROPERTIES flatten a list value, so a test would
  # keep only its first label.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
