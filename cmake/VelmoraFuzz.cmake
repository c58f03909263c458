# The fuzz build (VELMORA_BUILD_FUZZ=ON, scripts/fuzz.sh): the module
# libraries as they are, compiled by clang with coverage for libFuzzer and
# under AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer.
# Include it before the modules so their libraries get the same flags.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMORA_BUILD_FUZZ needs clang (scripts/fuzz.sh configures clang-16)")
endif()
set(VELMORA_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# libstdc++ 12 offers <expected> only to compilers that announce the final
# C++20 concepts; clang 16 implements what it needs but still announces the
# earlier value.
add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
  ${VELMORA_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)
add_link_options(${VELMORA_FUZZ_SANITIZERS})
