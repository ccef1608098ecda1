// Marks a hot loop for an extra AVX2 copy that the loader picks on processors that have it.
//
// Both copies give bit-identical results: no fused multiply-add is allowed, and every sum keeps its
// order whatever the vector width. Where the toolchain cannot pick copies at run time (no GNU
// indirect functions), or in sanitizer builds (the loader picks copies before a sanitizer runtime
// is ready, and those builds are where the portable copy gets tested), the one portable copy is
// built.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(NYRA_NO_VECTOR_CLONES)
#define NYRA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// Hand-written AVX2 copies are declared with target("avx2") beside a target("default") one.
#define NYRA_HAS_VECTOR_CLONES 1
#else
#define NYRA_HAS_VECTOR_CLONES 0
#define NYRA_VECTOR_CLONES
#endif
