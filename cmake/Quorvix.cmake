# Build conventions shared by every component.

add_compile_options(-Wall -Wextra)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_link_options(-Wl,--no-undefined)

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
function(qv_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} qv_testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The environment is one list-valued property: its separators must survive
  # being passed through gtest_discover_tests.
  set(env "QV_BUILD_DIR=${CMAKE_BINARY_DIR}" "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENV})
  string(REPLACE ";" "\\;" env "${env}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}" ${A_PROPERTIES})
endfunction()

# Include directories of outside packages are system headers: their warnings
# are not ours.
function(qv_system_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  endif()
endfunction()
