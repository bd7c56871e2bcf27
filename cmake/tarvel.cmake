# tarvel_test(<package> <name> SOURCES ... LIBS ...)
# One GoogleTest executable whose CTest names start with "<package>.".
function(tarvel_test package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARVEL_FUZZ)
    return()
  endif()
  set(target ${package}_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${package})
  if(ARG_LABELS)
    list(APPEND labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${package}." DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests flattens a list in PROPERTIES ("LABELS a b" sets
  # only "a"), so the labels are set by a script that CTest runs after the
  # discovered tests are defined; ${target}_TESTS lists them.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_script}
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# tarvel_version_object(<output.cpp> <version>)
# A source defining the agent's version as <version>: compiled into an
# executable ahead of the libraries, it takes the place of the build's own.
function(tarvel_version_object output version)
  set(TARVEL_APP_VERSION ${version})
  configure_file(${CMAKE_SOURCE_DIR}/src/base/version.cpp.in ${output} @ONLY)
endfunction()
