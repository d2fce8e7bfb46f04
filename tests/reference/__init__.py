"""numpy reference of quarvel's weight layouts and of its kernels' arithmetic.

Each format module writes a float matrix into the bytes of its layout and reads the bytes back
into the half-precision weights the kernels use; `batch_model` reproduces the order of the
kernels' half-precision operations so that results can be compared bit for bit.
"""
