// Hot loops built for several instruction sets and picked at run time (GCC's
// target_clones), so that one portable binary uses the widest vectors the CPU has. Sanitizer
// builds take the plain build.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define ASTRELLE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ASTRELLE_CLONES
#endif

// For helpers of a cloned function: inlined into each clone, so that every clone compiles
// them for its own instruction set.
#define ASTRELLE_INLINE inline __attribute__((always_inline))
