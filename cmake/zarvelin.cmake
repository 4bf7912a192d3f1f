# Precompiled headers. Parsing Qt and GoogleTest is most of the work of a
# short source file, so a few shared headers are parsed once per build and
# reused by every Qt library and test program: three host targets, each
# building one header (the standard library pieces nearly every file takes,
# plus Qt Widgets, GoogleTest or both), and the users take theirs with
# REUSE_FROM. A reused header is only valid under the same compile flags and
# macros as its host, which holds here (one set of flags for the whole tree,
# -fPIC everywhere through Qt); CMake adds -Winvalid-pch, which turns a
# mismatch into a warning, so the warnings-as-errors build fails instead of
# quietly parsing everything again.
# Off by default: in the sanitizer debug build, code generation rather than
# parsing dominates, and loading a header of some 200 MB into every compile
# cost as much system time as the parsing it saved.
option(ZARVELIN_PCH "Precompile the Qt and GoogleTest headers" OFF)
set(ZARVELIN_PCH_STD
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
set(ZARVELIN_PCH_QT
    <QAction> <QApplication> <QColor> <QComboBox> <QCoreApplication> <QDebug> <QImage> <QLabel>
    <QMenu> <QMessageBox> <QObject> <QPainter> <QPixmap> <QPointer> <QPushButton> <QString>
    <QTimer> <QVBoxLayout> <QWidget>)
set(ZARVELIN_PCH_TEST <gtest/gtest.h>)

# zarvelin_pch_host(<name> LIBS ... HEADERS ...)
function(zarvelin_pch_host name)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/zarvelin_pch_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Source of the targets that only build a precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(ZARVELIN_PCH)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without the time stamp in the header, ccache can reuse its users.
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  zarvelin_pch_host(zarvelin_pch_qt LIBS Qt6::Widgets
                    HEADERS ${ZARVELIN_PCH_STD} ${ZARVELIN_PCH_QT})
  zarvelin_pch_host(zarvelin_pch_test LIBS Qt6::Core GTest::gtest
                    HEADERS ${ZARVELIN_PCH_STD} ${ZARVELIN_PCH_TEST})
  zarvelin_pch_host(zarvelin_pch_qt_test LIBS Qt6::Widgets GTest::gtest
                    HEADERS ${ZARVELIN_PCH_STD} ${ZARVELIN_PCH_QT} ${ZARVELIN_PCH_TEST})
endif()

# zarvelin_use_pch(<target> <host>): <target> takes the header <host> builds.
function(zarvelin_use_pch target host)
  if(ZARVELIN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# Sources that include X11's headers stay out of unity batches: X11 defines
# plain macros (None, Success, Bool, Status, Always...) that would rewrite
# the names of every file compiled after them in the same batch.
function(zarvelin_unity_guard)
  foreach(src ${ARGN})
    file(STRINGS ${src} x11 REGEX "^#include <X11/")
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Each start of a test program costs about half a second of processor time
# in the sanitizer build (loading Qt, mapping the sanitizers' memory, the
# leak check at exit): over a thousand cases each in its own process spent
# more time starting than testing. So CTest runs each program in a few
# shares of its cases, one process per share; ZARVELIN_CTEST_PER_CASE
# registers every case on its own instead (run one with ctest -R).
option(ZARVELIN_CTEST_PER_CASE "One CTest entry per test case instead of shares of a program" OFF)

# zarvelin_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [QT] [WEBENGINE])
# Builds one GoogleTest program and registers its cases with CTest.
# QT: link the shared main that creates the application object on the
# offscreen platform; otherwise gtest_main. WEBENGINE: the program starts Qt
# WebEngine (the environment its runs need).
function(zarvelin_add_test name)
  cmake_parse_arguments(ARG "QT;WEBENGINE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set(env "QT_QPA_PLATFORM=offscreen")
  if(ARG_WEBENGINE)
    # Qt WebEngine's own processes: without a sandbox when the tests run as
    # root (Chromium refuses its sandbox there), and the sanitizers told of
    # faults inside Debian's Qt WebEngine, fontconfig and libevent
    # themselves (tests/support/lsan.supp, tsan.supp).
    list(APPEND env "QTWEBENGINE_DISABLE_SANDBOX=1"
         "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0"
         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
  endif()
  zarvelin_unity_guard(${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE zarvelin_qt_test_main)
    zarvelin_use_pch(${name} zarvelin_pch_qt_test)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    zarvelin_use_pch(${name} zarvelin_pch_test)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${ARG_LIBS})
  if(ZARVELIN_TSAN)
    # QProcess's clone() past the ThreadSanitizer runtime: see the file.
    set(shim ${PROJECT_SOURCE_DIR}/tests/support/tsan_clone.cpp)
    target_sources(${name} PRIVATE ${shim})
    set_source_files_properties(${shim} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                SKIP_PRECOMPILE_HEADERS ON)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ZARVELIN_CTEST_PER_CASE)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ARG_LABELS}"
                 ENVIRONMENT "${env}")
    return()
  endif()
  # A share of the program's cases per CTest entry (GoogleTest deals them
  # out by their order): one share for every three source files, or two of
  # the slower end-to-end ones, which CTest starts first.
  list(LENGTH ARG_SOURCES files)
  if("e2e" IN_LIST ARG_LABELS)
    math(EXPR shards "(${files} + 1) / 2")
    set(cost 10)
  else()
    math(EXPR shards "(${files} + 2) / 3")
    set(cost 1)
  endif()
  foreach(i RANGE 1 ${shards})
    math(EXPR index "${i} - 1")
    add_test(NAME ${name}:${i}/${shards} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}:${i}/${shards} PROPERTIES
      LABELS "${ARG_LABELS}"
      COST ${cost}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# zarvelin_module(<target> [SUBDIRS dir...] [LIBS ...] [TEST_LIBS ...] [QT_TESTS]
#                  [WEBENGINE_TESTS] [TEST_LABELS ...])
# A static library from every .cpp in the current folder (and SUBDIRS), with
# the project root on its include path, and one test program <target>_tests
# from all tests/*_test.cpp files (QT_TESTS: the Qt test main). New files are
# picked up without editing CMakeLists.txt. One program per library, not per
# test file: linking a sanitizer build against Qt is the dearest step of the
# build on a small machine.
function(zarvelin_module target)
  cmake_parse_arguments(ARG "QT_TESTS;WEBENGINE_TESTS" "" "SUBDIRS;LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${ARG_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  add_library(${target} STATIC ${srcs})
  zarvelin_unity_guard(${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  # A library on Qt Widgets, directly or through one of ours, takes the Qt
  # precompiled header.
  set(widgets OFF)
  foreach(lib ${ARG_LIBS})
    if(lib STREQUAL "Qt6::Widgets")
      set(widgets ON)
    elseif(TARGET ${lib})
      get_target_property(uses ${lib} ZARVELIN_WIDGETS)
      if(uses)
        set(widgets ON)
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES ZARVELIN_WIDGETS ${widgets})
  if(widgets)
    zarvelin_use_pch(${target} zarvelin_pch_qt)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    set(qt)
    if(ARG_QT_TESTS)
      set(qt QT)
    endif()
    if(ARG_WEBENGINE_TESTS)
      list(APPEND qt WEBENGINE)
    endif()
    zarvelin_add_test(${target}_tests SOURCES ${tests} LIBS ${target} ${ARG_TEST_LIBS}
                      LABELS ${ARG_TEST_LABELS} ${qt})
  endif()
endfunction()

# zarvelin_add_test_folder(<name> <glob> [LIBS ...] [LABELS ...] [QT] [WEBENGINE])
# One test program from every file that matches <glob> (relative to the
# current folder), when there is any.
function(zarvelin_add_test_folder name pattern)
  cmake_parse_arguments(ARG "QT;WEBENGINE" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  if(NOT tests)
    return()
  endif()
  set(qt)
  if(ARG_QT)
    set(qt QT)
  endif()
  if(ARG_WEBENGINE)
    list(APPEND qt WEBENGINE)
  endif()
  zarvelin_add_test(${name} SOURCES ${tests} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} ${qt})
endfunction()
