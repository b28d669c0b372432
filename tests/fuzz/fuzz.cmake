# Fuzz targets. tests/fuzz/<name>_fuzz.cc defines LLVMFuzzerTestOneInput and
# tests/fuzz/<name>_corpus holds its seeds. In every build the target is linked with the replay
# driver (fuzz_replay_main.cc) as <name>_fuzz_replay and run over its seeds as the test
# <name>_fuzz_corpus (under the sanitizers in the sanitizer build); with QUOR_FUZZ=ON and clang
# it is built instead as the libFuzzer binary <build>/fuzz/<name>_fuzz, which scripts/fuzz.sh
# runs. A target that needs only the standard library names its sources and no LIBS, so that it
# builds with any clang whatever the rest of the code needs.
option(QUOR_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
set(quor_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

# quor_fuzz_target(<name> [SOURCES file...] [LIBS library...])
function(quor_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "" "SOURCES;LIBS" ${ARGN})
  set(sources ${quor_fuzz_dir}/${name}_fuzz.cc ${FUZZ_SOURCES})
  if(QUOR_FUZZ)
    set(target ${name}_fuzz)
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    set(target ${name}_fuzz_replay)
    add_executable(${target} ${sources} ${quor_fuzz_dir}/fuzz_replay_main.cc)
    add_test(NAME ${name}_fuzz_corpus COMMAND ${target} ${quor_fuzz_dir}/${name}_corpus)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${quor_fuzz_dir})
  if(FUZZ_LIBS)
    target_link_libraries(${target} PRIVATE ${FUZZ_LIBS})
  endif()
endfunction()

# The request head and chunk parser needs only the standard library.
quor_fuzz_target(http_request SOURCES ${PROJECT_SOURCE_DIR}/src/http/request_parser.cc)
# The GGUF reader needs only the standard library too.
quor_fuzz_target(gguf_reader SOURCES ${PROJECT_SOURCE_DIR}/src/explain/gguf_reader.cc)
quor_fuzz_target(json_reader LIBS quor_canonical)
quor_fuzz_target(record_readers LIBS quor_records)
quor_fuzz_target(timestamp_reader LIBS quor_records)
quor_fuzz_target(body_reader LIBS quor_api)
