// The module's one function, for the module definition (module.cpp).
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

// The forward pass of a linear layer: `input` [batch, in_features] against `weight` in the
// format of `qtype`; a new [batch, output_features] tensor in the activations' dtype.
at::Tensor batch_forward(at::Tensor input, at::Tensor weight, int64_t qtype);
