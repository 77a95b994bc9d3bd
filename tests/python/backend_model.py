"""A plain model of a probability back-end: what it holds, as plain values, and what it must answer
(the output states listed without the module, amplitudes from naive permanents of the current
matrix), or the error a call must raise."""
import math

import numpy as np
import pytest

from orbandile import SLOS, SLOS_V3, SLAP, ConfiguratorMap, FockState
from natural_order import natural_order
from strong_reference import amplitude, factorials, feed_forward_matrix

MISMATCH = "^Matrix/input state sizes mismatch"


def is_unitary(u):
    with np.errstate(invalid="ignore", over="ignore"):
        return u.shape[0] == u.shape[1] and np.allclose(u.conj().T @ u, np.eye(u.shape[1]), atol=1e-6)


class Refusal(Exception):
    """What a call must raise: the exception type and a pattern of its message."""

    def __init__(self, error, pattern):
        super().__init__(pattern)
        self.error, self.pattern = error, pattern


class Model:
    """What a back-end holds, as plain values, and what it must answer."""

    def __init__(self, cls):
        self.cls = cls
        self.u = np.zeros((0, 0), dtype=complex)
        self.t = []
        self.filter = None  # ("mask", FSMask, its mode count) or ("post", PostSelect, None)
        self.entries = []  # SLAP's feed-forward entries, a configurator with the outcomes it lists

    # Setters: raise the Refusal the back-end must raise, or take the value.

    def set_unitary(self, u):
        if not np.all(np.isfinite(u)):
            raise Refusal(ValueError, "^Matrix holds a value that is not finite")
        if self.cls is SLAP:
            if not is_unitary(u):
                raise Refusal(RuntimeError, "^Matrix is not unitary$")
            for entry, keys in self.entries:
                if not self.fits(entry, keys, u.shape[1]):
                    raise Refusal(RuntimeError, "^Matrix is too big for the given circuit$")
        self.u = u

    @staticmethod
    def blocks(entry, keys):
        return [entry.default_unitary] + [entry[list(k)] for k in keys]

    @staticmethod
    def fits(entry, keys, m):
        if isinstance(entry, ConfiguratorMap):
            return all(entry.first_configured_mode + len(b) <= m for b in Model.blocks(entry, keys)) \
                and entry.last_measured_mode < m
        block, first = entry
        return first + len(block) <= m

    def add_entry(self, entry, keys):
        m = self.u.shape[1]
        if m == 0:
            raise Refusal(RuntimeError, "^The main unitary must be set before setting feed-forward$")
        if isinstance(entry, ConfiguratorMap):
            if not self.fits(entry, keys, m):
                raise Refusal(RuntimeError, "^Matrix is too big for the given circuit$")
            if entry.first_configured_mode <= entry.last_measured_mode:
                raise Refusal(RuntimeError, "^The first configured mode .* must come after the last measured mode")
            self.check_measured_modes(entry.first_configured_mode, max(len(b) for b in self.blocks(entry, keys)))
            if not all(is_unitary(b) for b in self.blocks(entry, keys)):
                raise Refusal(RuntimeError, "^Matrix is not unitary: the configurator's")
        else:
            if not is_unitary(entry[0]):
                raise Refusal(RuntimeError, "^Matrix is not unitary$")
            if not self.fits(entry, keys, m):
                raise Refusal(RuntimeError, "^Matrix is too big for the given circuit$")
            self.check_measured_modes(entry[1], len(entry[0]))
        self.entries.append((entry, keys))

    def check_measured_modes(self, first, size):
        """A block may not act on modes an earlier configurator measures."""
        for earlier, _ in self.entries:
            if isinstance(earlier, ConfiguratorMap) and first <= earlier.last_measured_mode and \
                    first + size - 1 >= earlier.first_measured_mode:
                raise Refusal(RuntimeError, "^The block on modes .* measured by an earlier configurator$")

    # Queries.

    def matrix_for(self, s):
        """The matrix an output state sees: SLAP's feed-forward blocks, chosen by the output's own
        counts in the measured modes, applied after the unitary."""
        return feed_forward_matrix(self.u, [entry for entry, _ in self.entries], s)

    def answer(self):
        """(output states, amplitudes as the back-end stores them), or the Refusal of a query."""
        rows, cols = self.u.shape
        if len(self.t) != cols or (self.cls is SLOS and rows != cols):
            raise Refusal(RuntimeError, MISMATCH)
        n = sum(self.t)
        states = natural_order(rows, n)
        # SLAP and SLOS_V3 give the vacuum for no photons whatever the filter.
        if self.filter is not None and not (n == 0 and self.cls in (SLAP, SLOS_V3)):
            kind, f, modes = self.filter
            if kind == "mask":
                if modes != rows:
                    raise Refusal(RuntimeError, r"^FsMask::match\(\): incoherent sizes")
                states = [s for s in states if f.match(FockState(list(s)), True)]
            else:
                states = [s for s in states if f(FockState(list(s)))]
        values = [amplitude(self.matrix_for(s), s, self.t) for s in states]
        if self.cls is SLOS:  # the layer value, A(s) sqrt(t!/s!)
            values = [a * math.sqrt(factorials(self.t) / factorials(s)) for a, s in zip(values, states)]
        return states, values


def expect(model_setter, setter):
    """Runs a setter on the model, then on the back-end, which must refuse the value as the model
    did or take it."""
    try:
        model_setter()
    except Refusal as refusal:
        with pytest.raises(refusal.error, match=refusal.pattern):
            setter()
        return
    setter()
