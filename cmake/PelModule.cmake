# pel_module(NAME name [GLOB]               GLOB: sources and tests are the folder's .cc files
#            SOURCES a.cc ...          library sources
#            DEPS pel::x ...           public dependencies (other modules)
#            PRIVATE_DEPS lib ...      libraries wrapped inside this module only
#            TESTS a_test.cc ...       tests beside the code, one binary per module
#            TEST_DEPS lib ...)
# makes the static library pel_<name> (alias pel::<name>) and its test binary
# <name>_test, whose tests are labelled <name> for `ctest -L <name>`.
set(PEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Werror)

function(pel_module)
  cmake_parse_arguments(M "GLOB" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(M_GLOB)
    # Every .cc of the folder: *_test.cc are tests, *_fuzz.cc are left out.
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    foreach(f ${all})
      if(f MATCHES "_test\\.cc$")
        list(APPEND M_TESTS ${f})
      elseif(NOT f MATCHES "(_fuzz|/main)\\.cc$")
        list(APPEND M_SOURCES ${f})
      endif()
    endforeach()
  endif()
  set(lib pel_${M_NAME})
  add_library(${lib} STATIC ${M_SOURCES})
  add_library(pel::${M_NAME} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${PEL_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(M_TESTS AND BUILD_TESTING)
    set(t ${M_NAME}_test)
    add_executable(${t} ${M_TESTS})
    target_compile_options(${t} PRIVATE ${PEL_WARNINGS})
    target_compile_definitions(${t} PRIVATE PEL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    target_link_libraries(${t} PRIVATE ${lib} ${M_PRIVATE_DEPS} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${M_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# pel_embed_files(target VAR name FILES f1 f2 ...) generates a source defining
#   extern const std::string_view <name>_<stem>; for each file, embedded at build time.
function(pel_embed_text target)
  cmake_parse_arguments(E "" "NAME" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embedded.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${E_NAME} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
