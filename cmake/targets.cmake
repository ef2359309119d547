# Helpers that give every library and executable of the project the same flags and layout.

# Warnings and sanitizers for our own code only.
add_library(tw_flags INTERFACE)
target_compile_options(tw_flags INTERFACE -Wall -Wextra -Werror)
# g++ 12 at -O2/-O3 reports uninitialised reads inside std::optional and restrict overlaps inside
# std::string that cannot happen; they stay warnings, not errors.
target_compile_options(tw_flags INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized -Wno-error=restrict>)
if(TW_SANITIZE)
  target_compile_options(tw_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tw_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(TW_TSAN)
  # Asio's std::atomic_thread_fence makes g++ warn that TSan does not model fences (-Wtsan);
  # g++ 12 with optimisation also warns of a new/delete mismatch on coroutine frames that does
  # not exist (a real mismatch is still found at run time by ASan in the debug preset).
  target_compile_options(tw_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan -Wno-mismatched-new-delete>)
  target_link_options(tw_flags INTERFACE -fsanitize=thread)
endif()
if(TW_FUZZ)
  # clang 14 cannot emit the function-type check (-fsanitize=function) in coroutine bodies
  # ("Cannot represent a difference across sections"), so that one check is left out.
  target_compile_options(tw_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(tw_flags INTERFACE -fsanitize=address,undefined)
endif()

# tw_library(NAME <target> DIR <source root> [INCLUDE <include root>] [EXCLUDE <regex>] [DEPS <targets...>])
# A static library of every .cpp below DIR; its public include root is INCLUDE, else DIR.
function(tw_library)
  cmake_parse_arguments(ARG "" "NAME;DIR;INCLUDE;EXCLUDE" "DEPS" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE "${ARG_DIR}")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC "${ARG_INCLUDE}")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE tw_flags)
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${ARG_INCLUDE}")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tw_test_executable(NAME <target> DIR <test root> [EXCLUDE <regex>] DEPS <targets...>)
# One GoogleTest executable of every *_test.cpp below DIR (but those matching EXCLUDE), each
# test registered with ctest.
function(tw_test_executable)
  cmake_parse_arguments(ARG "" "NAME;DIR;EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources} "${PROJECT_SOURCE_DIR}/tests/support/process_state.cpp")
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} test_support GTest::gtest_main GTest::gmock tw_flags)
  # The reset of the process-wide state also resets the layers above qel_common that the
  # binary links.
  if("tarnwick_core" IN_LIST ARG_DEPS)
    target_compile_definitions(${ARG_NAME} PRIVATE TW_TEST_STATE_PIXTOL=1 TW_TEST_STATE_SERVICE=1)
  elseif("pixtol" IN_LIST ARG_DEPS)
    target_compile_definitions(${ARG_NAME} PRIVATE TW_TEST_STATE_PIXTOL=1)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
