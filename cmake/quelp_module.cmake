# quelp_library(NAME DIR ...): a static library of every .cpp below DIR except the
# *_test.cpp files, which become one test program NAME_tests run by CTest.
# Tests that check written files with outside tools (ffprobe, mutagen, ...)
# are named *_tools_test.cpp and become NAME_tool_tests, labelled "tools" so
# that `ctest -L tools` runs them alone; each skips itself when its tool is
# missing.
# Sources are globbed so that adding a module (name.h, name.cpp, name_test.cpp)
# needs no edit here.
function(quelp_library name)
  cmake_parse_arguments(Q "" "" "LINK;TEST_LINK;INCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(sources)
  set(tests)
  set(tool_tests)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_tools_test\\.cpp$")
      list(APPEND tool_tests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      # fuzz targets are declared with quelp_fuzz_target (cmake/quelp_fuzz.cmake)
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${Q_LINK})
    target_include_directories(${name} PUBLIC ${Q_INCLUDE})
  else()
    # a layer with no code of its own yet still carries its link interface
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_LINK})
    target_include_directories(${name} INTERFACE ${Q_INCLUDE})
  endif()
  if(QUELP_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${Q_TEST_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      QUELP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUELP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
  endif()
  if(QUELP_BUILD_TESTS AND tool_tests)
    add_executable(${name}_tool_tests ${tool_tests})
    target_link_libraries(${name}_tool_tests PRIVATE ${name} ${Q_TEST_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tool_tests PRIVATE
      QUELP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUELP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    gtest_discover_tests(${name}_tool_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS tools)
  endif()
endfunction()
