# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra)
if(ZELKO_WERROR)
  add_compile_options(-Werror)
endif()

if(ZELKO_SANITIZE STREQUAL "address")
  # The instrumentation makes GCC's flow analysis report uninitialised members inside the standard
  # library's own code (std::regex, std::function); the plain build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELKO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ZELKO_SANITIZE STREQUAL "fuzzer")
  # Coverage for libFuzzer in every library; only the fuzz programs link libFuzzer itself (fuzz/).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ZELKO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELKO_SANITIZE must be empty, address, thread or fuzzer")
endif()
