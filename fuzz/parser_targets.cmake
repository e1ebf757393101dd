# SPDX-License-Identifier: Apache-2.0
# The fuzz targets of the parsers of key files, the history and the
# broker's answer, shared by the fuzz build (with libFuzzer) and the test
# suite, which replays each one's seeds and regressions (fuzz/seeds/NAME,
# fuzz/regressions/NAME) on every run through replay_main.cpp.
set(CORVANE_PARSER_FUZZERS
  ring_file_fuzzer sealed_ring_fuzzer sealed_key_fuzzer history_fuzzer broker_answer_fuzzer)

# Adds the executable `target` of the fuzzer `fuzzer`, with `driver` (a
# source file) or, when it is empty, libFuzzer's own main.
function(corvane_parser_fuzz_target target fuzzer driver)
  set(dir ${PROJECT_SOURCE_DIR}/fuzz)
  add_executable(${target} ${dir}/${fuzzer}.cpp ${driver})
  target_include_directories(${target} PRIVATE
    ${dir} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/linux/dpapi)
  if(fuzzer MATCHES "^(sealed_key|history)_fuzzer$")
    # The program's key-file code, with the TPM's file reader and writer.
    target_link_libraries(${target} PRIVATE corvane_key_file_tools PkgConfig::TSS2)
  else()
    target_link_libraries(${target} PRIVATE corvane_internal)
  endif()
  target_link_libraries(${target} PRIVATE PkgConfig::SODIUM corvane_warnings)
endfunction()
