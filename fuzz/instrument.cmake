# Included by the top level with KEEL_FUZZ: every library is compiled with
# libFuzzer's coverage hooks and the address and undefined-behaviour
# sanitizers, so that a fault anywhere below a fuzz target is reported.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "KEEL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++); only the corpus replays are built")
else()
  set(KEEL_FUZZ_LIBFUZZER ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
