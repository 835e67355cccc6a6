# Build conventions shared by every component.

include(GNUInstallDirs)

# The folders of MIB modules, for the whole tree.
# Where scripts/fetch-mibs.sh puts the standard modules by default; the
# module path of mibkit names it first.
set(QV_STANDARD_MIB_DEFAULT_DIR "/usr/local/share/quorvix/mibs")
# Where they are on this machine (QUORVIX_MIB_INSTALL_DIR, as for the script).
if(DEFINED ENV{QUORVIX_MIB_INSTALL_DIR})
  set(QV_STANDARD_MIB_DIR "$ENV{QUORVIX_MIB_INSTALL_DIR}")
else()
  set(QV_STANDARD_MIB_DIR "${QV_STANDARD_MIB_DEFAULT_DIR}")
endif()
# The suite's own modules in the source tree, and where they are installed,
# under the prefix; the module path of mibkit names the latter by default.
set(QV_SUITE_MIB_SOURCE_DIR "${PROJECT_SOURCE_DIR}/mibs")
set(QV_SUITE_MIB_DIR "${CMAKE_INSTALL_DATADIR}/quorvix/suite-mibs")
# QUORVIX_MIB_PATH for the tests and benchmarks: standard modules, then ours.
set(QV_MIB_TEST_PATH "${QV_STANDARD_MIB_DIR}:${QV_SUITE_MIB_SOURCE_DIR}")

# The prefix of the named objects and scratch folders of this build's tests
# (tests/leftovers checks that a run leaves none behind).
string(MD5 _qv_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_qv_build_hash}" 0 8 _qv_build_hash)
set(QV_TEST_RUN_PREFIX "qvt${_qv_build_hash}")

add_compile_options(-Wall -Wextra)
# clang checks the lock annotations (common/locks) in every build it makes;
# the beta checks add the lock orders written as ACQUIRED_AFTER/BEFORE.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_link_options(-Wl,--no-undefined)

# Hardened as distributions build their packages: stack protector and
# stack-clash probes, format strings checked, the GOT read-only after start
# with every symbol bound then, programs position-independent. Fortified
# libc calls need optimisation, so only the optimised builds get them (and
# not the sanitizers, which replace those calls).
option(QV_HARDEN "Build with the hardening flags of distribution packages" ON)
if(QV_HARDEN)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
  if(NOT QV_SANITIZE)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# A compiler cache when the machine has one and nobody chose a launcher.
# ccache caches no source that uses a precompiled header unless told that
# the header's macros and time stamps may be trusted (a holder's header is
# always newer than the compile that first uses it).
find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${QV_CCACHE})
    endif()
  endforeach()
endif()
if(DEFINED ENV{CCACHE_SLOPPINESS})
  set(_qv_sloppiness "$ENV{CCACHE_SLOPPINESS},")
endif()
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=${_qv_sloppiness}pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# qv_test_code(<target>...)
# Code that only tests and benchmarks run, never installed: in the
# optimised builds it keeps line tables only (what a backtrace needs)
# instead of full debug information, which took most of the time of
# building it.
function(qv_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-g1>)
  endforeach()
endfunction()

# qv_links_qt(<out-var> <target>)
# Whether <target> links Qt's widgets, directly or through the libraries it
# links.
function(qv_links_qt out target)
  set(todo ${target})
  set(seen "")
  set(found FALSE)
  while(todo AND NOT found)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "Qt6::Widgets")
      set(found TRUE)
    elseif(TARGET ${item} AND NOT item IN_LIST seen)
      list(APPEND seen ${item})
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        get_target_property(type ${item} TYPE)
        get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
        if(libs)
          list(APPEND todo ${libs})
        endif()
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          get_target_property(libs ${item} LINK_LIBRARIES)
          if(libs)
            list(APPEND todo ${libs})
          endif()
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qv_pch_holder(<name> <headers> <libs> [EXECUTABLE] [TEST])
# A small target that compiles <headers> once, for other targets to reuse
# (target_precompile_headers REUSE_FROM). EXECUTABLE for programs' code:
# a program's and a library's code are compiled with different
# position-independence flags, and a precompiled header serves only code
# compiled as it was; TEST for test code (qv_test_code).
function(qv_pch_holder name headers libs)
  cmake_parse_arguments(A "EXECUTABLE;TEST" "" "" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(GENERATE OUTPUT ${src} CONTENT "int qv_${name}_holder;\n")
  if(A_EXECUTABLE)
    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  else()
    add_library(${name} STATIC ${src})
  endif()
  target_link_libraries(${name} PRIVATE ${libs})
  target_precompile_headers(${name} PRIVATE ${headers})
  if(A_TEST)
    qv_test_code(${name})
  endif()
endfunction()

# The Qt headers the suite's windows use most. Not Qt's module headers:
# QtGui's brings OpenGL's, whose APIENTRY the win32 layer defines too.
set(QV_QT_PCH_HEADERS <QtCore/QtCore> <QApplication> <QWidget> <QMainWindow> <QDialog> <QLabel>
    <QPushButton> <QLineEdit> <QComboBox> <QCheckBox> <QTreeWidget> <QPainter> <QMessageBox> <QTimer>)

# qv_qt_pch(<target>...)
# Qt's headers precompiled once for the suite's Qt libraries.
function(qv_qt_pch)
  qv_pch_holder(qv_pch_qt "${QV_QT_PCH_HEADERS}" Qt6::Widgets)
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM qv_pch_qt)
  endforeach()
endfunction()

# qv_require(<who> <target>...)
# What a folder needs of the components before it: one left out of
# QV_COMPONENTS (or listed after the folder) fails the configure step
# instead of leaving part of the folder unbuilt.
function(qv_require who)
  foreach(dep IN LISTS ARGN)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${who} needs the target ${dep}")
    endif()
  endforeach()
endfunction()

# qv_shared_library(<name> EXPORTS <version-script> SOURCES ... [LIBS ...])
# A product library: exports only what its version script lists.
function(qv_shared_library name)
  cmake_parse_arguments(A "" "EXPORTS;OUTPUT_NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  if(A_EXPORTS)
    set(script ${CMAKE_CURRENT_SOURCE_DIR}/${A_EXPORTS})
    target_link_options(${name} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
endfunction()

# qv_gtest(<name> SOURCES ... [LIBS ...] [ENV VAR=VALUE ...])
# A GoogleTest binary registered with CTest, one CTest entry per test case.
# The variables (QV_BUILD_DIR, QV_SOURCE_DIR, QV_TEST_RUN_PREFIX and ENV) are compiled into the
# binary and set at its start unless the environment already has them, so
# they reach the tests however the binary is run, and its child processes.
function(qv_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  set(lines "")
  foreach(kv IN ITEMS "QV_BUILD_DIR=${CMAKE_BINARY_DIR}" "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                      "QV_TEST_RUN_PREFIX=${QV_TEST_RUN_PREFIX}" ${A_ENV})
    string(REGEX MATCH "^[^=]+" key "${kv}")
    string(REGEX REPLACE "^[^=]+=" "" value "${kv}")
    string(APPEND lines "        setenv(\"${key}\", R\"qv(${value})qv\", 0);\n")
  endforeach()
  set(envsrc ${CMAKE_CURRENT_BINARY_DIR}/${name}_testenv.cpp)
  file(GENERATE OUTPUT ${envsrc} CONTENT
"#include <stdlib.h>\nnamespace {\nstruct TestEnvironment {\n    TestEnvironment() {\n${lines}    }\n} testEnvironment;\n}  // namespace\n")
  add_executable(${name} ${A_SOURCES} ${envsrc})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qv_testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  qv_test_code(${name})
  # GoogleTest's headers (and Qt's, for the tests of windows) compiled once
  # for every test binary.
  set(gtest_headers <gtest/gtest.h> <gmock/gmock.h>)
  set(gtest_libs GTest::gtest GTest::gtest_main GTest::gmock)
  qv_links_qt(qt ${name})
  if(qt)
    qv_pch_holder(qv_pch_gtest_qt "${gtest_headers};${QV_QT_PCH_HEADERS}" "${gtest_libs};Qt6::Widgets" EXECUTABLE TEST)
    target_precompile_headers(${name} REUSE_FROM qv_pch_gtest_qt)
  else()
    qv_pch_holder(qv_pch_gtest "${gtest_headers}" "${gtest_libs}" EXECUTABLE TEST)
    target_precompile_headers(${name} REUSE_FROM qv_pch_gtest)
  endif()
  set_source_files_properties(${envsrc} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  # GCC 12 checks the standard library's code that it inlines from a
  # precompiled header as if it were ours, and reports false array bounds
  # and overflows in std::string there.
  target_compile_options(${name} PRIVATE
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-restrict>")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED qv_leftovers ${A_PROPERTIES})
endfunction()

# Include directories of outside packages are system headers: their warnings
# are not ours.
function(qv_system_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  endif()
endfunction()

# qv_install(<target>... [SBIN])
# Installs product targets under CMAKE_INSTALL_PREFIX: programs to bin (to
# sbin with SBIN), shared libraries and loadable modules to lib. Every
# target that makes an installed file is listed in the global property
# QV_INSTALLED_TARGETS, for the test of the installed tree. Their run
# paths find the installed libraries relative to themselves, so the tree
# works wherever it is installed (cmake --install --prefix DIR).
function(qv_install)
  cmake_parse_arguments(A "SBIN" "" "" ${ARGN})
  set(bindir ${CMAKE_INSTALL_BINDIR})
  if(A_SBIN)
    set(bindir ${CMAKE_INSTALL_SBINDIR})
  endif()
  file(RELATIVE_PATH tolib /${bindir} /${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY QV_INSTALLED_TARGETS ${A_UNPARSED_ARGUMENTS})
  foreach(target IN LISTS A_UNPARSED_ARGUMENTS)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${tolib}")
      install(TARGETS ${target} RUNTIME DESTINATION ${bindir})
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
      if(type STREQUAL "SHARED_LIBRARY")
        # libNAME.so.MAJOR is what programs record; libNAME.so stays as the
        # link for building and for the names in the registry.
        set_target_properties(${target} PROPERTIES
          VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
      endif()
      install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    else()
      message(FATAL_ERROR "qv_install: ${target} is a ${type}: only programs and shared libraries are installed")
    endif()
  endforeach()
endfunction()

# qv_publish(<library> DESCRIPTION <text> HEADERS <file-or-folder>...
#            [REQUIRES <package>...])
# What applications build against an installed library with: its public
# headers under include/quorvix (each keeps its path below the "include"
# folder it comes from; a folder gives every header in it) and <library>.pc,
# which finds them wherever the tree is installed. REQUIRES names the
# packages whose headers or libraries the library's headers need.
function(qv_publish name)
  cmake_parse_arguments(A "" "DESCRIPTION" "HEADERS;REQUIRES" ${ARGN})
  foreach(item IN LISTS A_HEADERS)
    get_filename_component(item ${item} ABSOLUTE)
    if(IS_DIRECTORY ${item})
      file(GLOB_RECURSE found LIST_DIRECTORIES false ${item}/*.h)
    else()
      set(found ${item})
    endif()
    foreach(header IN LISTS found)
      if(NOT header MATCHES "/include/(.+)$")
        message(FATAL_ERROR "qv_publish: ${header} is not below an include folder")
      endif()
      get_filename_component(subdir ${CMAKE_MATCH_1} DIRECTORY)
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvix/${subdir})
    endforeach()
  endforeach()
  file(RELATIVE_PATH QV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
  set(QV_PC_NAME ${name})
  set(QV_PC_DESCRIPTION "${A_DESCRIPTION}")
  list(JOIN A_REQUIRES " " QV_PC_REQUIRES)
  get_target_property(QV_PC_LIBNAME ${name} OUTPUT_NAME)
  if(NOT QV_PC_LIBNAME)
    set(QV_PC_LIBNAME ${name})
  endif()
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/library.pc.in ${pc} @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# qv_man_page(<source>.<section>.scd)
# A manual page kept as scdoc text, built into roff and installed to
# share/man/man<section>.
function(qv_man_page source)
  find_program(QV_SCDOC scdoc REQUIRED)
  get_filename_component(page ${source} NAME_WLE)
  if(NOT page MATCHES "\\.([1-8])$")
    message(FATAL_ERROR "qv_man_page: ${source} does not end in .<section>.scd")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(in ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  set(underline ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man-underline.sed)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "\"$0\" < \"$1\" | sed -E -f \"$3\" > \"$2\"" ${QV_SCDOC} ${in} ${out} ${underline}
    DEPENDS ${in} ${underline}
    COMMENT "Manual page ${page}"
    VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS ${out})
  set_property(GLOBAL APPEND PROPERTY QV_INSTALLED_TARGETS man_${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# qv_desktop_entry(<program> ICON_WRITER <target> SIZE <pixels>)
# The program's desktop entry, quorvix-<program>.desktop beside the call
# (program name in lower case), and its icon quorvix-<program>.png of SIZE
# pixels in the hicolor theme, drawn at build time by ICON_WRITER (a main
# that calls qtbridge::WriteIconFile with the program's own drawing).
function(qv_desktop_entry program)
  cmake_parse_arguments(A "" "ICON_WRITER;SIZE" "" ${ARGN})
  string(TOLOWER ${program} id)
  set(id quorvix-${id})
  set(icon ${CMAKE_BINARY_DIR}/icons/${id}.png)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/icons)
  set_target_properties(${A_ICON_WRITER} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:${A_ICON_WRITER}> ${icon} ${A_SIZE}
    DEPENDS ${A_ICON_WRITER}
    COMMENT "Icon of ${program}"
    VERBATIM)
  add_custom_target(${id}-icon ALL DEPENDS ${icon})
  set_property(GLOBAL APPEND PROPERTY QV_INSTALLED_TARGETS ${id}-icon)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${A_SIZE}x${A_SIZE}/apps)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endfunction()
