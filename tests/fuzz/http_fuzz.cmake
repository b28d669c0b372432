# Fuzz targets of the HTTP layer. tests/fuzz/<name>_fuzz.cc defines LLVMFuzzerTestOneInput and
# tests/fuzz/<name>_corpus holds its seeds. In every build the target is linked with a replay
# driver and run over its seeds as a test (under the sanitizers in the sanitizer build); with
# QUOR_FUZZ=ON and clang it is built as the libFuzzer binary <build>/fuzz/<name>_fuzz, which
# scripts/fuzz.sh runs. The parser is compiled into the target directly: it needs only the
# standard library, so the target builds with clang whatever the rest of the code needs.
option(QUOR_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
set(quor_http_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(quor_http_fuzz_sources ${quor_http_fuzz_dir}/http_request_fuzz.cc
  ${PROJECT_SOURCE_DIR}/src/http/request_parser.cc)
if(QUOR_FUZZ)
  add_executable(http_request_fuzz ${quor_http_fuzz_sources})
  target_compile_options(http_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(http_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(http_request_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(http_request_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
else()
  add_executable(http_request_fuzz_replay ${quor_http_fuzz_sources}
    ${quor_http_fuzz_dir}/http_fuzz_replay_main.cc)
  target_include_directories(http_request_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME http_request_fuzz_corpus
    COMMAND http_request_fuzz_replay ${quor_http_fuzz_dir}/http_request_corpus)
endif()
