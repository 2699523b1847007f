# Helpers every module uses: warnings, sanitizers, one library per module, tests with labels.

set(PLUMTIDE_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers)

# A fuzz tree is an ASan+UBSan tree whose code is also instrumented for coverage: its unit tests
# run under the sanitizers and its fuzz targets add the libFuzzer main.
if(PLUMTIDE_FUZZ)
  if(NOT PLUMTIDE_SANITIZE)
    set(PLUMTIDE_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(PLUMTIDE_SANITIZE)
  add_compile_options(-fsanitize=${PLUMTIDE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${PLUMTIDE_SANITIZE})
endif()

# lld links the large test binaries several times faster than the default linker.
find_program(PLUMTIDE_LLD NAMES ld.lld)
if(PLUMTIDE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# plumtide_module(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the library plumtide_<name> (alias plumtide::<name>) with src/ as include root.
function(plumtide_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(plumtide_${M_NAME} STATIC ${M_SOURCES})
  add_library(plumtide::${M_NAME} ALIAS plumtide_${M_NAME})
  target_include_directories(plumtide_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(plumtide_${M_NAME} PRIVATE ${PLUMTIDE_WARNINGS})
  target_link_libraries(plumtide_${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# plumtide_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [VOLUME <Suite.Case>...])
# One GoogleTest binary; every case becomes a CTest test carrying the labels (default: unit).
# The cases named in VOLUME also carry the label volume: cases whose cost is the bytes they push
# through code that smaller cases already drive, at a bound's size. scripts/test runs them in
# the main tree only (a sanitizer makes each of them take minutes).
function(plumtide_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS;ENV;VOLUME" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(PLUMTIDE_UNIT_ONLY)
    set(wanted FALSE)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST PLUMTIDE_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Test sources are compiled without optimisation in every build type: they are large (many
  # cases, gtest and gmock templates) and their time goes to waiting, not computing; the libraries
  # under test keep the build type's optimisation.
  target_compile_options(${T_NAME} PRIVATE ${PLUMTIDE_WARNINGS} -O0)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${T_NAME}." PROPERTIES ${props})
  # A test that drives a Workers runtime keeps about two cores busy: it counts for two of the
  # parallel test jobs (scripts/test runs twice as many jobs as there are cores).
  set(processors 1)
  if("bot" IN_LIST T_LABELS)
    set(processors 2)
  endif()
  # Several labels cannot pass through gtest_discover_tests (its PROPERTIES list is flattened),
  # so they are set by a script that runs after the discovered tests are defined.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  set(volume_labels "")
  foreach(case IN LISTS T_VOLUME)
    string(APPEND volume_labels
      "  list(FIND ${T_NAME}_TESTS ${T_NAME}.${case} at)\n"
      "  if(at EQUAL -1)\n"
      "    message(WARNING \"${T_NAME}: no case ${case} for the label volume\")\n"
      "  else()\n"
      "    set_tests_properties(${T_NAME}.${case} PROPERTIES LABELS \"${T_LABELS};volume\")\n"
      "  endif()\n")
  endforeach()
  file(WRITE ${label_script}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" PROCESSORS ${processors})\n${volume_labels}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
