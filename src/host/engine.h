// The host engine a translation unit is compiled for. The host implementations and their
// decoders are compiled once per engine (quarvel_engine_objects in CMakeLists.txt), each time
// with the engine's instruction set and inside the engine's own namespace, host::QUARVEL_ENGINE
// (host::avx2, host::avx512): an inline function or template instance compiled for one engine
// then has a name of its own, so the linker cannot pick it for another engine's callers. Code
// outside the engines reaches them through entry points chosen at run time by
// sycl::detail::host_isa().
#pragma once

#if defined(QUARVEL_ENGINE_AVX512)
#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512DQ__) || \
    !defined(__AVX512VL__)
#error "the avx512 engine is compiled with AVX512F, AVX512BW, AVX512DQ and AVX512VL"
#endif
#define QUARVEL_ENGINE avx512
#elif defined(QUARVEL_ENGINE_AVX2)
#if !defined(__AVX2__) || !defined(__F16C__) || !defined(__FMA__) || defined(__AVX512F__)
#error "the avx2 engine is compiled for x86-64-v3, without AVX-512"
#endif
#define QUARVEL_ENGINE avx2
#else
#error "engine code is compiled once per engine, with QUARVEL_ENGINE_AVX2 or QUARVEL_ENGINE_AVX512"
#endif
