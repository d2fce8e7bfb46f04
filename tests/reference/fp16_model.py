"""float16 models of the two fp16 kernels' order of operations.

Both take activations x [B, K] and the plain weight w [N, K] (float16 values; wider inputs are
rounded to half first, as the module does for float32 and float64 tensors) and return [B, N].
Every product and every add is one float16 operation, in the kernels' order:

dim4096 (K = 4096): p(l) sums the 64 products of input features 64l .. 64l + 63 in ascending
order, from +0; E1 = ((p(0) + p(2)) + ...) + p(30), O1 the same over p(1) .. p(31), E2 and O2
over p(32) .. p(63); result = (E1 + O1) + (E2 + O2).

dim11008 (K = 11008): work-item k (0 .. 10) owns chunks k + 11 i of 128 columns (i = 0 .. 7,
chunk < 86); its lane j adds, from +0, the products of columns 128 (k + 11 i) + 16 q + j in
ascending i, then q; the 16 lanes fold by halving into x_k; with x_11 = +0 the result is
[((x0 + x4) + x8) + ((x2 + x6) + x10)] + [((x1 + x5) + x9) + ((x3 + x7) + x11)].

With dtype=np.float64 and a list as `trace`, the same order runs in float64 and the absolute
value of every product and sum, summed per output element, is appended to `trace`: the first-
order rounding bound of the float16 evaluation is 2^-11 times their total.
"""

import numpy as np


class _Ops:
    def __init__(self, dtype, trace):
        self.dtype = dtype
        self.trace = trace

    def _note(self, r):
        if self.trace is not None:
            a = np.abs(r.astype(np.float64))
            self.trace.append(a.reshape(a.shape[0], a.shape[1], -1).sum(-1))
        return r

    def add(self, a, b):
        return self._note(a + b)

    def mul(self, a, b):
        return self._note(a * b)


def _prepare(x, w, width, dtype):
    with np.errstate(over="ignore", invalid="ignore"):
        xh = np.asarray(x).astype(np.float16).astype(dtype)
        wh = np.asarray(w).astype(np.float16).astype(dtype)
    if xh.ndim != 2 or wh.ndim != 2 or xh.shape[1] != width or wh.shape[1] != width:
        raise ValueError(f"shapes {xh.shape} and {wh.shape} do not fit width {width}")
    return xh, wh


def dim4096(x, w, dtype=np.float16, trace=None):
    xh, wh = _prepare(x, w, 4096, dtype)
    ops = _Ops(dtype, trace)
    b, n = xh.shape[0], wh.shape[0]
    xs = xh.reshape(b, 1, 64, 64)
    ws = wh.reshape(1, n, 64, 64)
    with np.errstate(over="ignore", invalid="ignore"):
        p = np.zeros((b, n, 64), dtype)
        for j in range(64):
            p = ops.add(p, ops.mul(ws[..., j], xs[..., j]))

        def chain(first):
            s = p[..., first]
            for l in range(first + 2, first + 32, 2):
                s = ops.add(s, p[..., l])
            return s

        return ops.add(ops.add(chain(0), chain(1)), ops.add(chain(32), chain(33)))


def dim11008(x, w, dtype=np.float16, trace=None):
    xh, wh = _prepare(x, w, 11008, dtype)
    ops = _Ops(dtype, trace)
    b, n = xh.shape[0], wh.shape[0]
    xc = xh.reshape(b, 1, 86, 8, 16)
    wc = wh.reshape(1, n, 86, 8, 16)
    with np.errstate(over="ignore", invalid="ignore"):
        acc = np.zeros((b, n, 11, 16), dtype)
        for i in range(8):
            owners = [k for k in range(11) if k + 11 * i < 86]
            chunks = [k + 11 * i for k in owners]
            for q in range(8):
                prod = ops.mul(wc[:, :, chunks, q, :], xc[:, :, chunks, q, :])
                acc[:, :, owners, :] = ops.add(acc[:, :, owners, :], prod)
        lanes = acc
        while lanes.shape[-1] > 1:
            h = lanes.shape[-1] // 2
            lanes = ops.add(lanes[..., :h], lanes[..., h:])
        xk = [lanes[:, :, k, 0] for k in range(11)] + [np.zeros((b, n), dtype)]
        y = [ops.add(ops.add(xk[s], xk[s + 4]), xk[s + 8]) for s in range(4)]
        return ops.add(ops.add(y[0], y[2]), ops.add(y[1], y[3]))


def forward(x, w, dtype=np.float16, trace=None):
    """The model of the kernel that the module runs for w's width."""
    k = np.asarray(w).shape[1]
    if k == 4096:
        return dim4096(x, w, dtype, trace)
    if k == 11008:
        return dim11008(x, w, dtype, trace)
    raise ValueError(f"no fp16 kernel for width {k}")
