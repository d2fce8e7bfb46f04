// Host implementations of the vector kernels' two forms, for any weight decoder D (the host
// decoder concept: D::block_weights weights per decode(n, b, out) call, 64 or 256) and
// activation type T (float or sycl::half). Both read `rows` activation rows of in_features
// values (in_features a multiple of 256) and write output[b * out_features + n] for every
// activation row b and weight row n, the bits the ESIMD kernels store.
#pragma once

#include <cstdint>

namespace host {

// The generic form: per step of 256 weights, each activation row's 256 half products are
// summed by pairwise halves (lower half plus upper half, eight times, every add rounded) and
// the step sum is added to the (activation row, weight row) accumulator, which starts at +0.
template <class D, class T>
void vector_generic(const D& decoder, const T* input, T* output, int64_t rows,
                    int64_t in_features, int64_t out_features);

// The exact-row form (1 to 8 rows, decoders of 64-weight blocks): 64 lanes per (activation
// row, weight row), lane k taking the half products of columns k (mod 64) in ascending order
// with one half add each, then pairwise halves over the 64 lanes.
template <class D, class T>
void vector_exact_rows(const D& decoder, const T* input, T* output, int64_t rows,
                       int64_t in_features, int64_t out_features);

}  // namespace host
