# Fuzz targets. Each reader of outside input has a `NAME_fuzz.cpp` beside it
# (in the folder that declares it or below) that defines LLVMFuzzerTestOneInput, declared with
#
#   quelp_fuzz_target(NAME LINK library... [MAX_LEN bytes] [TIMEOUT seconds] SEEDS seed...)
#
# MAX_LEN is the longest input (65536 unless told), TIMEOUT how long one
# input may take before it counts as a hang (30 seconds unless told).
#
# in its folder's CMakeLists.txt. A seed is a path or a pattern below the
# source root ("**/" matches any number of folders, hidden ones too), taken as
# it is, or prefixed:
#   lines:PATTERN     each non-empty line of each file is a seed
#   database:PATTERN  an SQLite database, its write-ahead log folded in and
#                     its pages made small, so that fuzzing can handle it
#   run:SCRIPT        a script that writes seeds into the folder it is given
#   chapters:PATTERN  the (X)HTML entries of each EPUB
#
# With QUELP_FUZZ (clang; tools/fuzz makes such a build in build-fuzz/), each
# target is the libFuzzer program fuzz_NAME, and fuzz_targets.txt lists the
# targets with their settings and seeds for tools/fuzz.
#
# In the ordinary build with tests, every target's entry function goes into
# one program, fuzz_replay, and CTest's fuzz_replay.NAME feeds it every input
# kept in tests/fuzz/NAME/ and the first few of each seed pattern (run:
# seeds made by a setup test; chapters: seeds are left to tools/fuzz): an
# input must be refused or read, never crash the reader.

set(QUELP_FUZZ_KEPT_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(QUELP_FUZZ_MANIFEST ${PROJECT_BINARY_DIR}/fuzz_targets.txt)
set_property(GLOBAL PROPERTY QUELP_FUZZ_NAMES "")
set_property(GLOBAL PROPERTY QUELP_FUZZ_SOURCES "")
set_property(GLOBAL PROPERTY QUELP_FUZZ_LINKS "")
if(QUELP_FUZZ)
  file(WRITE ${QUELP_FUZZ_MANIFEST} "")
endif()

# The files a seed pattern names, in byte order of their paths.
function(quelp_fuzz_seed_files pattern out)
  if(pattern MATCHES "^(.*)/\\*\\*/(.*)$")
    file(GLOB_RECURSE files LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1}/${CMAKE_MATCH_2})
  else()
    file(GLOB files LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/${pattern})
  endif()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(quelp_fuzz_target name)
  cmake_parse_arguments(Q "" "MAX_LEN;TIMEOUT" "LINK;SEEDS" ${ARGN})
  file(GLOB_RECURSE source ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  list(LENGTH source found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "fuzz target ${name}: not one ${name}_fuzz.cpp below ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_property(names GLOBAL PROPERTY QUELP_FUZZ_NAMES)
  if(name IN_LIST names)
    message(FATAL_ERROR "fuzz target ${name} is declared twice")
  endif()
  if(NOT Q_MAX_LEN)
    set(Q_MAX_LEN 65536)
  endif()
  if(NOT Q_TIMEOUT)
    # Long enough that a busy shared machine doesn't pass for a hang.
    set(Q_TIMEOUT 30)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUELP_FUZZ_NAMES ${name})
  set_property(GLOBAL APPEND PROPERTY QUELP_FUZZ_SOURCES ${source})
  set_property(GLOBAL APPEND PROPERTY QUELP_FUZZ_LINKS ${Q_LINK})

  if(QUELP_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${Q_LINK})
    target_compile_definitions(fuzz_${name} PRIVATE QUELP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    list(JOIN Q_SEEDS "\t" seeds)
    file(APPEND ${QUELP_FUZZ_MANIFEST} "${name}\t${Q_MAX_LEN}\t${Q_TIMEOUT}\t${seeds}\n")
  endif()

  if(QUELP_BUILD_TESTS)
    add_library(fuzz_entry_${name} OBJECT ${source})
    target_link_libraries(fuzz_entry_${name} PRIVATE ${Q_LINK})
    target_compile_definitions(fuzz_entry_${name} PRIVATE LLVMFuzzerTestOneInput=quelp_fuzz_entry_${name}
      QUELP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    set(replay_args)
    set(setup)
    foreach(seed IN LISTS Q_SEEDS)
      if(seed MATCHES "^run:(.*)$")
        set(folder ${PROJECT_BINARY_DIR}/fuzz_seeds/${name})
        add_test(NAME fuzz_seeds.${name} COMMAND ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1} ${folder})
        set_tests_properties(fuzz_seeds.${name} PROPERTIES FIXTURES_SETUP fuzz_seeds_${name} LABELS fuzz)
        list(APPEND setup fuzz_seeds_${name})
        list(APPEND replay_args ${folder})
        continue()
      endif()
      if(seed MATCHES "^chapters:")
        continue()
      endif()
      set(flag)
      if(seed MATCHES "^lines:(.*)$")
        set(flag --lines)
        set(seed ${CMAKE_MATCH_1})
      elseif(seed MATCHES "^database:(.*)$")
        set(seed ${CMAKE_MATCH_1})
      endif()
      quelp_fuzz_seed_files(${seed} files)
      list(SUBLIST files 0 4 files)
      foreach(f IN LISTS files)
        list(APPEND replay_args ${flag} ${f})
      endforeach()
    endforeach()
    add_test(NAME fuzz_replay.${name}
      COMMAND fuzz_replay ${name} ${QUELP_FUZZ_KEPT_DIR}/${name} ${replay_args})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 60 LABELS fuzz)
    if(setup)
      set_tests_properties(fuzz_replay.${name} PROPERTIES FIXTURES_REQUIRED "${setup}")
    endif()
  endif()
endfunction()

# After every folder: each *_fuzz.cpp in the tree must be declared, and the
# replay program is made of all of them.
function(quelp_fuzz_finish)
  get_property(names GLOBAL PROPERTY QUELP_FUZZ_NAMES)
  get_property(sources GLOBAL PROPERTY QUELP_FUZZ_SOURCES)
  get_property(links GLOBAL PROPERTY QUELP_FUZZ_LINKS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/packages/*_fuzz.cpp ${PROJECT_SOURCE_DIR}/tresslin/*_fuzz.cpp
       ${PROJECT_SOURCE_DIR}/apps/*_fuzz.cpp)
  foreach(f IN LISTS found)
    if(NOT f IN_LIST sources)
      message(FATAL_ERROR "${f} is no declared fuzz target (quelp_fuzz_target in its folder's CMakeLists.txt)")
    endif()
  endforeach()
  if(NOT QUELP_BUILD_TESTS)
    return()
  endif()
  set(table "// Made by cmake/quelp_fuzz.cmake: the entry function of each fuzz target.\n")
  string(APPEND table "#include <cstddef>\n#include <cstdint>\n\n#include \"fuzz_entries.h\"\n\n")
  foreach(name IN LISTS names)
    string(APPEND table "extern \"C\" int quelp_fuzz_entry_${name}(const std::uint8_t*, std::size_t);\n")
  endforeach()
  string(APPEND table "\nconst FuzzEntry fuzz_entries[] = {\n")
  foreach(name IN LISTS names)
    string(APPEND table "    {\"${name}\", quelp_fuzz_entry_${name}},\n")
  endforeach()
  string(APPEND table "    {nullptr, nullptr},\n};\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_entries.cpp CONTENT "${table}")
  set(objects)
  foreach(name IN LISTS names)
    list(APPEND objects $<TARGET_OBJECTS:fuzz_entry_${name}>)
  endforeach()
  add_executable(fuzz_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cpp ${PROJECT_BINARY_DIR}/fuzz_entries.cpp
                 ${objects})
  target_include_directories(fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  list(REMOVE_DUPLICATES links)
  target_link_libraries(fuzz_replay PRIVATE ${links})
endfunction()
