"""Seeded Haar-random unitaries for tests."""
import numpy as np
# Loaded now rather than on first use: numpy loads it lazily, and a Ctrl-C that lands in that import
# is lost (or turned into an ImportError), which a test that interrupts a set-up would take for a
# call that missed the signal.
import numpy.random  # noqa: F401


def haar_unitary(m, seed):
    """An m x m unitary drawn from the Haar measure by a generator seeded with seed."""
    rng = np.random.default_rng(seed)
    z = (rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def beam_splitter_block(n, rng):
    """The top-left n x n block of layers of beam splitters on 2n modes drawn from rng, a third of
    them at pi/2, whose cosine leaves 6.1e-17 where 0 belongs, as circuits built in floating point
    leave it."""
    c = np.eye(2 * n, dtype=complex)
    for layer in range(n // 2):
        for k in range(layer % 2, 2 * n - 1, 2):
            theta = np.pi / 2 if rng.random() < 0.3 else np.pi * rng.random()
            phase = np.exp(2j * np.pi * rng.random())
            top, bottom = c[k].copy(), c[k + 1].copy()
            c[k] = np.cos(theta) * top - np.conj(phase) * np.sin(theta) * bottom
            c[k + 1] = phase * np.sin(theta) * top + np.cos(theta) * bottom
    return np.ascontiguousarray(c[:n, :n])
