# zarvelin_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [QT])
# Builds one GoogleTest program and registers each of its cases with CTest.
# QT: link the shared main that creates the application object on the
# offscreen platform; otherwise gtest_main.
function(zarvelin_add_test name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE zarvelin_qt_test_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${ARG_LIBS})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# zarvelin_module(<target> [SUBDIRS dir...] [LIBS ...] [TEST_LIBS ...] [QT_TESTS] [TEST_LABELS ...])
# A static library from every .cpp in the current folder (and SUBDIRS), with
# the project root on its include path, and one test program per
# tests/*_test.cpp file (QT_TESTS: the Qt test main). New files are picked up
# without editing CMakeLists.txt.
function(zarvelin_module target)
  cmake_parse_arguments(ARG "QT_TESTS" "" "SUBDIRS;LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${ARG_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    if(ARG_QT_TESTS)
      zarvelin_add_test(${target}_${n} SOURCES ${t} LIBS ${target} ${ARG_TEST_LIBS} LABELS ${ARG_TEST_LABELS} QT)
    else()
      zarvelin_add_test(${target}_${n} SOURCES ${t} LIBS ${target} ${ARG_TEST_LIBS} LABELS ${ARG_TEST_LABELS})
    endif()
  endforeach()
endfunction()
