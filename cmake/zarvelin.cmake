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
# the project root on its include path, and one test program <target>_tests
# from all tests/*_test.cpp files (QT_TESTS: the Qt test main). New files are
# picked up without editing CMakeLists.txt. One program per library, not per
# test file: linking a sanitizer build against Qt is the dearest step of the
# build on a small machine.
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
  if(tests)
    set(qt)
    if(ARG_QT_TESTS)
      set(qt QT)
    endif()
    zarvelin_add_test(${target}_tests SOURCES ${tests} LIBS ${target} ${ARG_TEST_LIBS}
                      LABELS ${ARG_TEST_LABELS} ${qt})
  endif()
endfunction()

# zarvelin_add_test_folder(<name> <glob> [LIBS ...] [LABELS ...] [QT])
# One test program from every file that matches <glob> (relative to the
# current folder), when there is any.
function(zarvelin_add_test_folder name pattern)
  cmake_parse_arguments(ARG "QT" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  if(NOT tests)
    return()
  endif()
  set(qt)
  if(ARG_QT)
    set(qt QT)
  endif()
  zarvelin_add_test(${name} SOURCES ${tests} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} ${qt})
endfunction()
