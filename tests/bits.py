"""The bit-for-bit comparison, kept under its former module name; it lives in `helpers`."""

from helpers import assert_bits_equal  # noqa: F401
