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
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_link_options(-Wl,--no-undefined)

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
# sbin with SBIN), shared libraries and loadable modules to lib. Their run
# paths find the installed libraries relative to themselves, so the tree
# works wherever it is installed (cmake --install --prefix DIR).
function(qv_install)
  cmake_parse_arguments(A "SBIN" "" "" ${ARGN})
  set(bindir ${CMAKE_INSTALL_BINDIR})
  if(A_SBIN)
    set(bindir ${CMAKE_INSTALL_SBINDIR})
  endif()
  file(RELATIVE_PATH tolib /${bindir} /${CMAKE_INSTALL_LIBDIR})
  foreach(target IN LISTS A_UNPARSED_ARGUMENTS)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${tolib}")
      install(TARGETS ${target} RUNTIME DESTINATION ${bindir})
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
      install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    else()
      message(FATAL_ERROR "qv_install: ${target} is a ${type}: only programs and shared libraries are installed")
    endif()
  endforeach()
endfunction()
