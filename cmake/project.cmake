# Shared build settings and helpers for the subsystem folders.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
if(LV_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

find_path(LV_TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)

if(LV_SANITIZE)
  add_compile_options(-fsanitize=${LV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(LV_SANITIZE MATCHES "undefined")
    # The dynamic-type check probes memory through a pipe of its own: in a
    # process out of descriptors (the accept loop's retry test) it reports
    # valid objects as bad. Every other undefined-behaviour check stays.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${LV_SANITIZE})
endif()

# Warnings for the project's own targets only (FFmpeg and system headers are
# outside the tree).
function(lv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(LV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O2 and above reports a bogus overlap inside libstdc++'s
    # string concatenation (GCC bug 105329) and bogus uninitialized members
    # of std::optional (GCC bug 80635); keep both warnings, not errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

# lv_library(NAME SOURCES ... DEPS ...): one static library per subsystem.
function(lv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PUBLIC ${LV_TL_EXPECTED_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
  lv_warnings(${name})
endfunction()

# lv_test(NAME SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...]): a GoogleTest
# binary whose tests CTest runs one by one, each with a time bound. Nothing
# without LV_TESTS.
function(lv_test name)
  if(NOT LV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  lv_warnings(${name})
  # One label per binary: a list does not survive the generated test script.
  # "concurrency" binaries run again under ThreadSanitizer.
  set(labels unit)
  if(A_LABELS)
    list(GET A_LABELS 0 labels)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()

# FFmpeg, built static by libav_extensions/build-ffmpeg into a private prefix.
# Only its own headers may be used: the project's changes add members to
# public structures.
function(lv_find_ffmpeg)
  if(TARGET lv::ffmpeg)
    return()
  endif()
  if(NOT LV_FFMPEG_PREFIX)
    message(FATAL_ERROR "LV_FFMPEG_PREFIX is not set; run scripts/setup and build through scripts/build")
  endif()
  # Only for this look-up: later ones (libcurl) need the system's paths back.
  set(saved_path "$ENV{PKG_CONFIG_PATH}")
  set(saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  set(ENV{PKG_CONFIG_PATH} "${LV_FFMPEG_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_LIBDIR} "${LV_FFMPEG_PREFIX}/lib/pkgconfig")
  # The prefix must not be LV_FFMPEG: pkg-config's results would overwrite
  # LV_FFMPEG_PREFIX itself.
  # pkg-config's answer is cached per build folder: when the patch series
  # changes, the prefix does too, and the libraries must come from the new
  # one (the headers always do), or the two disagree on structure layouts.
  if(NOT "${LV_FFMPEG_PREFIX}" STREQUAL "${LV_LIBAV_LOOKED_UP_IN}")
    unset(__pkg_config_checked_LV_LIBAV CACHE)
  endif()
  pkg_check_modules(LV_LIBAV REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswresample libavutil)
  set(LV_LIBAV_LOOKED_UP_IN "${LV_FFMPEG_PREFIX}" CACHE INTERNAL "FFmpeg prefix of the cached look-up")
  set(ENV{PKG_CONFIG_PATH} "${saved_path}")
  if(saved_libdir STREQUAL "")
    unset(ENV{PKG_CONFIG_LIBDIR})
  else()
    set(ENV{PKG_CONFIG_LIBDIR} "${saved_libdir}")
  endif()
  add_library(lv::ffmpeg INTERFACE IMPORTED GLOBAL)
  target_include_directories(lv::ffmpeg SYSTEM INTERFACE ${LV_FFMPEG_PREFIX}/include)
  target_link_libraries(lv::ffmpeg INTERFACE ${LV_LIBAV_STATIC_LDFLAGS})
endfunction()

# lv_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only in the
# clang fuzz flavour; scripts/test runs every one for a bounded time.
function(lv_fuzz name)
  if(NOT LV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  lv_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# lv_valgrind_test(TARGET): the test binary once more under valgrind, which
# sees FFmpeg's own (uninstrumented) allocations too. Only in builds without
# sanitizers, beside which valgrind cannot run; labelled "valgrind".
function(lv_valgrind_test target)
  if(NOT LV_TESTS)
    return()
  endif()
  find_program(LV_VALGRIND valgrind)
  if(LV_VALGRIND AND NOT LV_SANITIZE)
    add_test(NAME ${target}_valgrind
             COMMAND ${LV_VALGRIND} --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect
                     --track-origins=yes $<TARGET_FILE:${target}>)
    set_tests_properties(${target}_valgrind PROPERTIES TIMEOUT 1200 LABELS valgrind)
  endif()
endfunction()
