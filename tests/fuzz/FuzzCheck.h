// FUZZ_CHECK: a property of a fuzz target that must hold for every input; a failure aborts, so
// the fuzzer keeps the input and the corpus replay fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                \
  do {                                                                                                       \
    if (!(condition)) {                                                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                     \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (false)
