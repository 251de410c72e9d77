// Forced into every translation unit of an x86-64 glibc build (see CMakeLists.txt), ahead of
// everything else, so it includes nothing: a libc header here would fix the feature macros before
// Python.h sets them.
//
// glibc 2.29 gave `exp` a new symbol version when it dropped the SVID error wrapper; a module
// linked against a newer glibc therefore asks for exp@GLIBC_2.29 and will not load on glibc 2.28
// or older (RHEL 8 and its rebuilds). The older version, which every glibc of the architecture
// has (2.2.5 on x86-64, 2.17 on aarch64, its first), calls the same implementation and differs
// only in setting errno on overflow and underflow, where it returns the same +inf or +0.0; the
// kernels never read errno. Binding the old version lets the wheel carry the manylinux2014 tag
// with the same bits.
#if defined(__ELF__) && defined(__x86_64__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
#elif defined(__ELF__) && defined(__aarch64__)
__asm__(".symver exp,exp@GLIBC_2.17");
#endif
