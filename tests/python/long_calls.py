"""The long calls of the module and the calls whose size is refused before they allocate, each
with its set-up and a short call on the same objects that must succeed afterwards; and how to run
one in a fresh interpreter, with Ctrl-C sent at a chosen moment or under an address-space limit.
Shared by test_interrupt_long_calls.py, the hostile package and bench/interrupt_latency.py."""
import ast
import dataclasses
import inspect
import math
import os
import queue
import resource
import signal
import subprocess
import textwrap
import threading
import time

from interrupt import SIGINT_REACHES_PYTHON, python_command

HERE = os.path.dirname(os.path.abspath(__file__))

PREAMBLE = f"""
import ctypes, os, signal, struct, sys, time
# A threaded BLAS spins against the other jobs of a loaded machine: haar(800) takes seconds.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, {HERE!r})
import numpy as np, orbandile as ob
from haar import haar_unitary

def haar(m, seed=0):
    return haar_unitary(m, seed)

def layered(layers, reflectivity=0.5):
    inner = b"\\x0a\\x01d\\x10" + bytes([layers]) + b"\\x19" + struct.pack("<d", reflectivity)
    return b"\\x0a" + bytes([len(inner)]) + inner

def backend(cls, u, state=None):
    b = cls()
    b.set_unitary(u)
    if state is not None:
        b.set_input_state(ob.FockState(state))
    return b

def svd(m, n):
    return ob.SVDistribution({{ob.StateVector(ob.FockState([1] * n + [0] * (m - n))): 1}})

def last_state_mask(m, n):
    # Accepts the last state of the natural order alone: a walk over the space meets it at its end.
    return ob.FSMask(m, n, ["0" * (m - 1) + chr(0x30 + n)])

def distribution(cls, m, n):
    states = ob.FSArray(m, n)
    if cls is ob.SVDistribution:
        return cls({{ob.StateVector(s): 1.0 for s in states}})
    d = ob.FSDistribution({{s: 1.0 for s in states}})
    return d if cls is ob.FSDistribution else ob.FSFunction(d)

def small(cls):
    return distribution(cls, 2, 1)

def vector(m, n):
    states = list(ob.FSArray(m, n))
    v = ob.StateVector(states[0])
    for s in states[1:]:
        v += s
    return v

def strong(cls, m, detectors=None):
    sim = ob.StrongSimulator(backend(cls, haar(m)))
    if detectors is not None:
        sim.set_detectors(detectors)
    return sim

def large(cls, m):
    # The states of 9 photons in m modes, each code in a heap block of its own.
    states = ob.FSArray(m, 9)
    if cls is ob.BSCount:
        out = ob.BSCount(dict.fromkeys(states, 1))
    else:
        out = ob.FSDistribution(states, [1.0] * states.count())
        out = out if cls is ob.FSDistribution else cls(out)
    return out
"""


@dataclasses.dataclass(frozen=True)
class LongCall:
    setup: str
    call: str
    after: str  # short calls on the same objects; they set ok
    # The bound calls it exercises, as orbandile._bound_calls names them.
    covers: tuple = ()
    # The size check refuses it on a machine with less memory than the call needs.
    may_refuse: bool = False


def _query(cls, method, m=20):
    # Half the modes filled: C(29, 10) outputs at m = 20, C(26, 9) at m = 18; two photons have
    # m (m + 1) / 2.
    return LongCall(f"b = backend(ob.{cls}, haar({m}), [1] * {m // 2} + [0] * {m - m // 2})", f"out = b.{method}()",
                    f"b.set_input_state(ob.FockState([1, 1] + [0] * {m - 2})); "
                    f"ok = len(b.{method}()) == {m * (m + 1) // 2}", covers=(f"{cls}.{method}",))


# The results of millions of states are kept: freeing them after the call would take a Ctrl-C
# sent as the call ends to the interpreter, as if the call had missed it.
def _strong(cls, m, n, detectors="", settings="", inputs=None):
    return LongCall(f"sim = strong(ob.{cls}, {m}{detectors}){settings}",
                    f"out = sim.probs_svd({inputs or f'svd({m}, {n})'})",
                    f"ok = len(sim.probs_svd(svd({m}, 1))) > 0", covers=("StrongSimulator.probs_svd",))


# The paths of the strong simulator beyond one perfect input, each with millions of outputs or
# hundreds of thousands: n photons on the first modes of m, and on the last ones.
def _strong_path(m, n, settings="", inputs=None):
    return _strong("SLOS", m, n, settings=settings, inputs=inputs)


def _first_and_last(m, n):
    return (f"ob.StateVector(ob.FockState([1] * {n} + [0] * {m - n}))",
            f"ob.StateVector(ob.FockState([0] * {m - n} + [1] * {n}))")


def _masked_array(call, covers):
    # Every walk over the 51.9 million states of 12 photons in 18 modes takes seconds.
    return LongCall("a = ob.FSArray(18, 12, last_state_mask(18, 12))", call,
                    "ok = a.count() == 1 and ob.FSArray(3, 2)[5] == ob.FockState([0, 0, 2])", covers=(covers,))


def _product(cls, call, covers, m=9, n=5):
    # The 1287 states of 5 photons in 9 modes: their products hold 1.66 million states.
    return LongCall(f"d = distribution(ob.{cls}, {m}, {n})", "out = " + call,
                    f"ok = len(d) == {math.comb(m + n - 1, n)} and len(small(ob.{cls}) * small(ob.{cls})) == 4",
                    covers=(covers,))


def _listing(cls, call, covers, m=16):
    # Showing a million entries (C(24, 9) at m = 16) takes a second or more; listing them, a few
    # tenths. A count is made through Python objects, a few seconds a million: it has fewer.
    return LongCall(f"d = large(ob.{cls}, {m})", "out = " + call,
                    f"ok = len(d) == {math.comb(m + 8, 9)} and d[ob.FockState([9] + [0] * {m - 1})] > 0",
                    covers=(covers,))



def _walk(cls, call, covers, m=16):
    # Calls that walk every entry: copies, comparisons, conversions. C(24, 9) = 1.3 million
    # entries at m = 16 take a few tenths of a second.
    return LongCall(f"d = large(ob.{cls}, {m})", call,
                    f"ok = len(d) == {math.comb(m + 8, 9)} and d[ob.FockState([9] + [0] * {m - 1})] > 0",
                    covers=(covers,))


def _in_place(cls, call, covers, m=20, setup=""):
    # A move, a trim or an in-place scaling is cheaper per entry: the C(27, 8) = 2.2 million states
    # of 8 photons in 20 modes, which need no heap block of their own and are made in a second.
    return LongCall(f"a = ob.FSArray({m}, 8); d = ob.{cls}(a, [1.0] * a.count())" + setup, call,
                    f"ok = len(d) == {math.comb(m + 7, 8)} and d[ob.FockState([8] + [0] * {m - 1})] > 0",
                    covers=(covers,))


# The 1,656,369 components of a product of the 1287 states of 8 photons in 6 modes, and an
# SVDistribution keyed by state vectors of as many modes: hashing such a key walks it.
_VECTOR = "v = vector(6, 8); v = v * v"
_KEYED = "; d = ob.SVDistribution({ob.StateVector(ob.FockState([1] + [0] * 11)): 1.0, v: 1.0})"

LONG_CALLS = {
    "StrongSimulator SLOS m=18 n=9": _strong("SLOS", 18, 9),
    "StrongSimulator SLAP m=18 n=9": _strong("SLAP", 18, 9),
    "StrongSimulator SLOS m=20 n=10": _strong("SLOS", 20, 10),
    "StrongSimulator SLOS m=18 n=9, heralds {17: 0}": _strong_path(18, 9, "; sim.heralds = {17: 0}"),
    "StrongSimulator SLOS m=18 n=9, post-selected": _strong_path(
        18, 9, "; sim.postselect = ob.PostSelect('[0] < 2')"),
    "StrongSimulator SLOS m=18 n=9, two input states": _strong_path(
        18, 9, inputs="ob.SVDistribution({%s: 0.5, %s: 0.5})" % _first_and_last(18, 9)),
    # Two groups of distinguishable photons, their outputs multiplied back together.
    "StrongSimulator SLOS m=16 n=8, noisy input": _strong_path(
        16, 8, inputs="ob.SVDistribution({ob.StateVector(ob.NoisyFockState('|%s>')): 1})"
        % ",".join(["{0},{1}"] * 4 + ["0"] * 8)),
    "StrongSimulator SLOS m=16 n=8, source": _strong_path(
        16, 8, inputs="ob.Source(0.9, 0.03, 0.8), ob.FockState([1] * 8 + [0] * 8)"),
    "StrongSimulator SLOS m=16 n=8, superposed input": _strong_path(
        16, 8, inputs="ob.SVDistribution({%s + %s: 1})" % _first_and_last(16, 8)),
    "StrongSimulator SLOS_V2, 8-layer detectors, 3 photons": _strong("SLOS_V2", 4, 3, ", [layered(8)] * 4"),
    "StrongSimulator SLOS, 8-layer detectors, 2 photons": _strong("SLOS", 4, 2, ", [layered(8)] * 4"),
    "StrongSimulator SLOS, 8-layer detectors, 3 photons": _strong("SLOS", 4, 3, ", [layered(8)] * 4"),
    # Its last layer needs about 10 GB.
    "StrongSimulator SLOS, 8-layer detectors, 4 photons": dataclasses.replace(
        _strong("SLOS", 4, 4, ", [layered(8)] * 4"), may_refuse=True),
    "SLAP.all_probabilities": _query("SLAP", "all_probabilities"),
    "SLOS.all_probabilities": _query("SLOS", "all_probabilities"),
    "SLOS_V2.all_probabilities": _query("SLOS_V2", "all_probabilities"),
    "SLOS_V3.all_probabilities": _query("SLOS_V3", "all_probabilities"),
    "SLAP.all_amplitudes": _query("SLAP", "all_amplitudes"),
    "SLOS.all_amplitudes": _query("SLOS", "all_amplitudes"),
    "SLOS_V2.all_amplitudes": _query("SLOS_V2", "all_amplitudes"),
    "SLOS_V3.all_amplitudes": _query("SLOS_V3", "all_amplitudes"),
    # A distribution of C(29, 10) states would take gigabytes.
    "SLAP.distribution": _query("SLAP", "distribution", 18),
    "SLOS.distribution": _query("SLOS", "distribution", 18),
    "SLOS_V2.distribution": _query("SLOS_V2", "distribution", 18),
    "SLOS_V3.distribution": _query("SLOS_V3", "distribution", 18),
    "SLOS_V2.get_states": _query("SLOS_V2", "get_states"),
    "SLOS_V3.get_states": _query("SLOS_V3", "get_states"),
    "SLAPSampler.sampling": LongCall("s = ob.SLAPSampler(); s.set_unitary(haar(24))",
                                     "s.sampling(ob.FockState([1] * 12 + [0] * 12), 10**8)",
                                     "ok = sum(s.sampling(ob.FockState([1, 1] + [0] * 22), 100)) == 100",
                                     covers=("SLAPSampler.sampling",)),
    "Clifford2017.sample of 28 photons": LongCall(
        "s = ob.Clifford2017(); s.set_unitary(haar(56)); s.set_input_state(ob.FockState([1] * 28 + [0] * 28))",
        "s.sample()", "s.set_input_state(ob.FockState([1, 1] + [0] * 54)); ok = s.sample().n == 2",
        covers=("Clifford2017.sample",)),
    "Clifford2017.samples of 12 photons": LongCall(
        "s = ob.Clifford2017(); s.set_unitary(haar(24)); s.set_input_state(ob.FockState([1] * 12 + [0] * 12))",
        "s.samples(2 * 10**5)", "ok = len(s.samples(10)) == 10", covers=("Clifford2017.samples",)),
    "SamplingSimulator.samples of 12 photons": LongCall(
        "c = ob.Clifford2017(); c.set_unitary(haar(24)); s = ob.SamplingSimulator(c)",
        "s.samples(svd(24, 12), 2 * 10**5, None)", "ok = len(s.samples(svd(24, 2), 10, None)) == 10",
        covers=("SamplingSimulator.samples",)),
    "SamplingSimulator.samples of a source's 12 photons": LongCall(
        "c = ob.Clifford2017(); c.set_unitary(haar(24)); s = ob.SamplingSimulator(c)",
        "s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1] * 12 + [0] * 12), 2 * 10**5, None)",
        "ok = len(s.samples(svd(24, 2), 10, None)) == 10", covers=("SamplingSimulator.samples",)),
    "RectangularDecomposer.decompose": LongCall("d = ob.RectangularDecomposer(); u = haar(800)", "d.decompose(u)",
                                                "ok = len(d.decompose(haar(4))) > 0",
                                                covers=("RectangularDecomposer.decompose",)),
    "CircuitOptimizer.optimize of a 20-mode mesh": LongCall(
        "from circuit_bytes import mesh; o = ob.CircuitOptimizer(haar(20), mesh(20)[0], random_seed=1)",
        "o.optimize(8)", "ok = len(ob.CircuitOptimizer(haar(4), mesh(4)[0], [], 5).optimize(8)) > 0",
        covers=("CircuitOptimizer.optimize",)),
    "FockState.partition of 23 photons": LongCall(
        "s = ob.FockState([1] * 23)", "out = s.partition([12, 11])",
        "ok = len(ob.FockState([2, 2]).partition([2, 2])) == 3 and s.n == 23", covers=("FockState.partition",)),
    "StateVector.samples": LongCall(
        "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
        "sv.samples(5 * 10**6)", "ok = len(sv.samples(10)) == 10", covers=("StateVector.samples",)),
    "StateVector.__pow__": LongCall(
        "sv = sum((ob.StateVector(s) for s in ob.FSArray(10, 5)), ob.StateVector())", "out = sv ** 2",
        "ok = len(sv) == 2002 and len(ob.StateVector(ob.FockState([1, 0])) ** 3) == 1",
        covers=("StateVector.__pow__",)),
    "FSArray.__init__ with a mask": LongCall(
        "mask = last_state_mask(18, 12)", "ob.FSArray(18, 12, mask)",
        "ok = ob.FSArray(3, 2, ob.FSMask(3, 2, ['002'])).count() == 1", covers=("FSArray.__init__",)),
    "FSArray.generate with a mask": _masked_array("a.generate()", "FSArray.generate"),
    "FSArray.__getitem__ with a mask": _masked_array("a[0]", "FSArray.__getitem__"),
    "FSArray.__iter__ with a mask": _masked_array("iter(a)", "FSArray.__iter__"),
    "FSArray.find with a mask": _masked_array("a.find(ob.FockState([0] * 17 + [12]))", "FSArray.find"),
    "FSArray.norm_coefs with a mask": _masked_array("a.norm_coefs(np.ones(1, dtype=complex))",
                                                    "FSArray.norm_coefs"),
    "FSMap.__init__": LongCall(
        "a = ob.FSArray(20, 10); b = ob.FSArray(20, 9)", "ob.FSMap(a, b, True)",
        "ok = a.count() == 20030010 and ob.FSMap(ob.FSArray(3, 2), ob.FSArray(3, 1), True).get(0, 0) == 0",
        covers=("FSMap.__init__",)),
    # A pass over the 138 million links of the largest map well under 4 GB takes under a second: the
    # first pass builds the map as well.
    "FSMap.compute_slos_layer": LongCall(
        "a = ob.FSArray(20, 10); b = ob.FSArray(20, 9); f = ob.FSMap(a, b); u = haar(20)\n"
        "out = np.zeros(a.count(), dtype=complex); v = np.ones(b.count(), dtype=complex)",
        "f.compute_slos_layer(u, 20, 0, out, v)", "ok = f.get(0, 0) == 0", covers=("FSMap.compute_slos_layer",)),
    "FSDistribution.__mul__": _product("FSDistribution", "d * d", "FSDistribution.__mul__"),
    "FSDistribution.__pow__": _product("FSDistribution", "d ** 2", "FSDistribution.__pow__"),
    "FSDistribution.tensor_product": _product("FSDistribution", "ob.FSDistribution.tensor_product(d, d)",
                                              "FSDistribution.tensor_product"),
    "FSDistribution.tensor_product, merged modes": _product(
        "FSDistribution", "ob.FSDistribution.tensor_product(d, d, True)", "FSDistribution.tensor_product", 9, 6),
    "FSDistribution.list_tensor_product": _product(
        "FSDistribution", "ob.FSDistribution.list_tensor_product([d, d])", "FSDistribution.list_tensor_product"),
    "FSDistribution.sample": LongCall("d = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7})",
                                      "out = d.sample(10**8)", "ok = len(d.sample(10)) == 10",
                                      covers=("FSDistribution.sample",)),
    "FSFunction.__mul__": _product("FSFunction", "d * d", "FSFunction.__mul__"),
    "FSFunction.__pow__": _product("FSFunction", "d ** 2", "FSFunction.__pow__"),
    "FSFunction.tensor_product": _product("FSFunction", "ob.FSFunction.tensor_product(d, d)",
                                          "FSFunction.tensor_product"),
    "FSFunction.list_tensor_product, merged modes": _product(
        "FSFunction", "ob.FSFunction.list_tensor_product([d, d], True)", "FSFunction.list_tensor_product", 9, 6),
    "SVDistribution.__mul__": _product("SVDistribution", "d * d", "SVDistribution.__mul__"),
    "SVDistribution.__pow__": _product("SVDistribution", "d ** 2", "SVDistribution.__pow__"),
    "SVDistribution.tensor_product": _product("SVDistribution", "ob.SVDistribution.tensor_product(d, d)",
                                              "SVDistribution.tensor_product"),
    "SVDistribution.tensor_product of a list": _product(
        "SVDistribution", "ob.SVDistribution.tensor_product([d, d])", "SVDistribution.tensor_product"),
    "SVDistribution.sample": _product("SVDistribution", "d.sample(10**6)", "SVDistribution.sample"),
    # Products with the 2002 components of 9 photons in 6 modes: 2.6 to 4 million pairs.
    "StateVector.__mul__": LongCall("v = vector(6, 9)", "out = v * v",
                                    "ok = len(v) == 2002 and len(v * ob.StateVector(ob.FockState([1]))) == 2002",
                                    covers=("StateVector.__mul__",)),
    "SVDistribution.__mul__ by a StateVector": dataclasses.replace(
        _product("SVDistribution", "d * v", "SVDistribution.__mul__"), setup="d = distribution(ob.SVDistribution, 9, 5); v = vector(6, 9)"),
    "SVDistribution.__rmul__": dataclasses.replace(
        _product("SVDistribution", "v * d", "SVDistribution.__rmul__"), setup="d = distribution(ob.SVDistribution, 9, 5); v = vector(6, 9)"),
    # In place: an interrupted product leaves the distribution as it was.
    "SVDistribution.__imul__": dataclasses.replace(
        _product("SVDistribution", "d", "SVDistribution.__imul__"),
        setup="d = distribution(ob.SVDistribution, 9, 5); d2 = ob.SVDistribution(d)", call="d2 *= d",
        after="ok = len(d2) in (1287, 1287 ** 2) and len(d) == 1287"),
    "SVDistribution.__imul__ by a StateVector": dataclasses.replace(
        _product("SVDistribution", "d", "SVDistribution.__imul__"),
        setup="d = distribution(ob.SVDistribution, 9, 5); v = vector(6, 9)", call="d *= v",
        after="ok = len(d) == 1287 and len(v) == 2002"),
    "FSFunction.__mul__ by an FSDistribution": dataclasses.replace(
        _product("FSFunction", "d * d2", "FSFunction.__mul__"),
        setup="d = distribution(ob.FSFunction, 9, 5); d2 = distribution(ob.FSDistribution, 9, 5)"),
    "FSFunction.__rmul__": dataclasses.replace(
        _product("FSFunction", "d2 * d", "FSFunction.__rmul__"),
        setup="d = distribution(ob.FSFunction, 9, 5); d2 = distribution(ob.FSDistribution, 9, 5)"),
    **{f"{cls}.{name}": _listing(cls, call, f"{cls}.{name}")
       for cls in ("FSDistribution", "FSFunction", "SVDistribution")
       for name, call in (("__str__", "str(d)"), ("__repr__", "repr(d)"), ("items", "d.items()"),
                          ("keys", "d.keys()"), ("values", "d.values()"), ("__iter__", "iter(d)"))},
    **{f"BSCount.{name}": _listing("BSCount", call, covers, 14)
       for name, call, covers in (("__str__", "str(d)", "BSCount.__str__"), ("__repr__", "repr(d)", "BSCount.__repr__"),
                                  ("__iter__", "iter(d)", "BSCount.__iter__"),
                                  ("keys", "iter(d.keys())", "KeysView.__iter__"),
                                  ("values", "iter(d.values())", "ValuesView.__iter__"),
                                  ("items", "iter(d.items())", "ItemsView.__iter__"))},
    # The 4,008,004 components of a product of the 2002 states of 9 photons in 6 modes.
    **{f"StateVector.{name}": LongCall("v = vector(6, 9); v = v * v", "out = " + call,
                                       "ok = len(v) == 4008004 and str(ob.StateVector(ob.FockState([1, 0]))) == '|1,0>'",
                                       covers=(f"StateVector.{name}",))
       for name, call in (("__str__", "str(v)"), ("__repr__", "repr(v)"), ("__iter__", "iter(v)"),
                          ("keys", "v.keys()"), ("unnormalized_iterator", "v.unnormalized_iterator()"))},
    **{f"BSSamples.{name}": LongCall(
        "s = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}).sample(3 * 10**7)",
        "out = " + call, "ok = len(s) == 3 * 10**7 and len(s[:5]) == 5 and repr(s[:1]) in ('BSSamples[|1,0>]', 'BSSamples[|0,1>]')",
        covers=(f"BSSamples.{name}",))
       for name, call in (("__repr__", "repr(s)"), ("__getitem__", "s[::1]"))},
    # Over the whole list or its tail; an edit that ended first changed the length by one at most.
    **{f"BSSamples.{name}": LongCall(
        "s = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}).sample(3 * 10**7)",
        call, "ok = abs(len(s) - 3 * 10**7) <= 1 and len(s[:5]) == 5 and s.count(s[0]) > 0",
        covers=(f"BSSamples.{name.split(' ')[0]}",))
       for name, call in (("__init__", "out = ob.BSSamples(s)"), ("__init__ from an iterable", "out = ob.BSSamples(iter(s))"),
                          ("__copy__", "out = s.__copy__()"), ("__deepcopy__", "out = s.__deepcopy__({})"),
                          ("__eq__", "out = s == s"), ("__ne__", "out = s != s"),
                          ("count", "out = s.count(ob.FockState([2, 0]))"), ("__contains__", "out = ob.FockState([2, 0]) in s"),
                          ("remove", "s.remove(s[0])"), ("insert", "s.insert(0, s[0])"), ("pop", "out = s.pop(0)"),
                          ("append", "s.append(s[0])"), ("__delitem__", "del s[0]"), ("__setitem__", "s[:] = s"),
                          ("extend", "out = ob.BSSamples(); out.extend(s)"), ("__iadd__", "out = ob.BSSamples(); out += s"))},
    **{f"BSCount.{name}": _listing("BSCount", call, f"BSCount.{name}", 14)
       for name, call in (("__init__", "ob.BSCount(d)"), ("__copy__", "d.__copy__()"), ("__deepcopy__", "d.__deepcopy__({})"),
                          ("__eq__", "d == d"), ("__ne__", "d != d"), ("total", "d.total()"))},
    **{f"StateVector.{name}": LongCall(_VECTOR + setup, call,
                                       "ok = len(v) == 1656369 and str(ob.StateVector(ob.FockState([1, 0]))) == '|1,0>'",
                                       covers=(f"StateVector.{name}",))
       for name, call, setup in (
           ("__eq__", "out = v == v", ""), ("__ne__", "out = v != v", ""), ("__getitem__", "out = v[len(v) - 1]", ""),
           ("__hash__", "out = hash(v)", ""), ("__copy__", "out = v.__copy__()", ""),
           ("__deepcopy__", "out = v.__deepcopy__({})", ""), ("__add__", "out = v + v", ""),
           ("__iadd__", "w += v", "; w = v"), ("__radd__", "out = ob.FockState([0] * 12) + v", ""),
           ("__sub__", "out = v - v", ""), ("__isub__", "w -= v", "; w = v"),
           ("__rsub__", "out = ob.FockState([0] * 12) - v", ""), ("__neg__", "out = -v", ""),
           ("__rmul__", "out = 2.0 * v", ""), ("__imul__", "w *= 2.0", "; w = v"),
           ("n", "out = v.n", ""), ("measure", "out = v.measure([0])", ""))},
    # Normalising is cheaper per component: the 4,008,004 of a product of 9 photons in 6 modes.
    **{f"StateVector.{name}": LongCall("v = vector(6, 9); v = v * v * 2.0", call,
                                       "ok = len(v) == 4008004 and str(ob.StateVector(ob.FockState([1, 0]))) == '|1,0>'",
                                       covers=(f"StateVector.{name}",))
       for name, call in (("normalize", "v.normalize()"), ("sample", "out = v.sample()"))},
    **{f"SVDistribution.{name}": LongCall(_VECTOR + _KEYED, call, "ok = len(v) == 1656369 and len(d) in (1, 2, 3)",
                                          covers=(f"SVDistribution.{name}",))
       for name, call in (("__getitem__", "out = d[v]"), ("get", "out = d.get(v)"), ("__contains__", "out = v in d"),
                          ("__setitem__", "d[v] = 0.5"), ("add", "d.add(v, 0.5)"), ("__delitem__", "del d[v]"))},
    **{f"{cls}.{name}": _walk(cls, call, f"{cls}.{name}")
       for cls in ("FSDistribution", "FSFunction", "SVDistribution")
       for name, call in (("__init__", f"out = ob.{cls}(d)"), ("__copy__", "out = d.__copy__()"),
                          ("__deepcopy__", "out = d.__deepcopy__({})"), ("__eq__", "out = d == d"),
                          ("__ne__", "out = d != d"))},
    **{f"FSDistribution.{name}": _walk("FSDistribution", call, f"FSDistribution.{name}")
       for name, call in (("to_function", "out = d.to_function()"), ("__rmul__", "out = ob.FockState([1, 0]) * d"),
                          ("photon_threshold_simplification", "out = d.photon_threshold_simplification(1)"),
                          ("group_modes_simplification", "out = d.group_modes_simplification(2)"))},
    **{f"FSDistribution.{name}": _in_place("FSDistribution", call, f"FSDistribution.{name}")
       for name, call in (("trim", "d.trim(1e-300)"), ("trim_relative", "d.trim_relative(1e-300)"))},
    # The distribution is moved out whole or not at all.
    **{f"{cls}.{name}": dataclasses.replace(
        _in_place(cls, f"out = d.{name}()", f"{cls}.{name}"),
        after=f"ok = len(d) in (0, {math.comb(27, 8)}) and len(small(ob.{cls}).{name}()) == 2")
       for cls, name in (("FSDistribution", "move_to_function"), ("FSFunction", "move_to_distribution"))},
    **{f"FSFunction.{name}": _walk("FSFunction", call, f"FSFunction.{name}")
       for name, call in (("to_distribution", "out = d.to_distribution()"), ("__neg__", "out = -d"),
                          ("__truediv__", "out = d / 2.0"), ("__add__", "out = d + d"), ("__sub__", "out = d - d"))},
    **{f"FSFunction.{name}": _in_place("FSFunction", call, f"FSFunction.{name}", setup=setup)
       for name, call, setup in (("__imul__", "d *= 2.0", ""), ("__itruediv__", "d /= 2.0", ""),
                                 ("__iadd__", "d += d", ""), ("__isub__", "d -= e", "; e = d * 0.5"),
                                 ("trim", "d.trim(1e-300)", ""))},
    "SVDistribution.normalize": _walk("SVDistribution", "d.normalize()", "SVDistribution.normalize"),
    # Beyond the memory of most machines: refused there at once.
    "SLOS.all_probabilities of 12 photons in 24 modes": LongCall(
        "b = backend(ob.SLOS, haar(24), [1] * 12 + [0] * 12)", "b.all_probabilities()",
        "b.set_input_state(ob.FockState([1, 1] + [0] * 22)); ok = len(b.all_probabilities()) == 300",
        covers=("SLOS.all_probabilities",), may_refuse=True),
    "SamplingSimulator.samples of 2**31 - 1": LongCall(
        "c = ob.Clifford2017(); c.set_unitary(haar(4)); s = ob.SamplingSimulator(c)",
        "s.samples(svd(4, 2), 2**31 - 1, None)", "ok = len(s.samples(svd(4, 2), 10, None)) == 10",
        covers=("SamplingSimulator.samples",), may_refuse=True),
    "SourceSampler.generate_samples": LongCall(
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)", "s.generate_samples(2 * 10**7)",
        "ok = len(s.generate_samples(5)) == 5", covers=("SourceSampler.generate_samples",)),
    "SourceSampler.generate_separated_samples": LongCall(
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
        "s.generate_separated_samples(10**6)", "ok = len(s.generate_separated_samples(5)) == 5",
        covers=("SourceSampler.generate_separated_samples",)),
    "Source.generate_distribution": LongCall(
        "s = ob.Source(0.9, 0.03, 0.8)", "s.generate_distribution(ob.FockState([1] * 11))",
        "ok = len(s.generate_distribution(ob.FockState([1, 1]))) > 1", covers=("Source.generate_distribution",),
        may_refuse=True),
    "Source.create_simple_iterator of 144 photons": LongCall(
        "s = ob.Source(0.9, 0.03, 0.8, 0.1)", "s.create_simple_iterator(ob.FockState([72, 72]))",
        "ok = s.create_simple_iterator(ob.FockState([2, 1])).physical_perf > 0",
        covers=("Source.create_simple_iterator",)),
    "permanent_cx Glynn 31x31": LongCall("a = np.ones((31, 31), dtype=complex)", "ob.permanent_cx(a, 'glynn')",
                                         "ok = ob.permanent_cx(np.ones((4, 4), dtype=complex), 'glynn') == 24",
                                         covers=("permanent_cx",)),
    "permanent_cx default 30x30 on every thread": LongCall(
        "ob.Config.compute_max_thread_count = 0; a = np.ones((30, 30), dtype=complex)", "ob.permanent_cx(a)",
        "ok = ob.permanent_cx(np.ones((4, 4), dtype=complex)) == 24", covers=("permanent_cx",)),
    "permanent_fl Ryser 34x34 on every thread": LongCall(
        "ob.Config.compute_max_thread_count = 0; a = np.ones((34, 34))", "ob.permanent_fl(a, 'ryser')",
        "ok = ob.permanent_fl(np.ones((4, 4)), 'ryser') == 24", covers=("permanent_fl",)),
    "permanent_in Ryser 32x32": LongCall("a = np.ones((32, 32), dtype=np.int64)", "ob.permanent_in(a, 'ryser')",
                                         "ok = ob.permanent_in(np.ones((4, 4), dtype=np.int64), 'ryser') == 24",
                                         covers=("permanent_in",)),
    "sub_permanents_fl 29x28": LongCall("a = np.full((29, 28), 0.5)", "ob.sub_permanents_fl(a)",
                                        "ok = ob.sub_permanents_fl(np.ones((3, 2))).tolist() == [2.0] * 3",
                                        covers=("sub_permanents_fl",)),
    "sub_permanents_cx 28x27": LongCall("a = np.full((28, 27), 0.5 + 0.5j)", "ob.sub_permanents_cx(a)",
                                        "ok = ob.sub_permanents_cx(np.ones((3, 2), dtype=complex)).tolist() == [2] * 3",
                                        covers=("sub_permanents_cx",)),
    "estimate_permanent_fl 30x30": LongCall(
        "a = np.full((30, 30), 0.2)", "ob.estimate_permanent_fl(a, 2 * 10**7, 'gurvits')",
        "ok = ob.estimate_permanent_fl(np.eye(3), 10**4) == (1.0, 0.0)", covers=("estimate_permanent_fl",)),
    "estimate_permanent_cx 30x30": LongCall(
        "a = np.full((30, 30), 0.2 + 0j)", "ob.estimate_permanent_cx(a, 10**7, 'gurvits')",
        "ok = ob.estimate_permanent_cx(np.eye(3, dtype=complex), 10**4) == (1.0, 0.0)",
        covers=("estimate_permanent_cx",)),
}

# Declared long, yet bounded below a second whatever the arguments: no case makes them run long.
BOUNDED = {
    # At most 256 photons, so at most C(259, 3) = 2.9 million events: half a second.
    "Source.create_sampler",
}


@dataclasses.dataclass(frozen=True)
class TooLarge:
    setup: str
    call: str
    size: str  # what the refusal names
    after: str
    # Address-space limits (bytes) under which the call is refused.
    limits: tuple = (4 << 30,)


# Calls that can run for seconds, or end in a bare MemoryError, under a limit of 8 GB unless refused.
BOTH_LIMITS = (4 << 30, 8 * 10**9)


TOO_LARGE = {
    "Clifford2017.samples": TooLarge(
        "s = ob.Clifford2017(); s.set_unitary(haar(4)); s.set_input_state(ob.FockState([1, 1, 0, 0]))",
        "s.samples(2**32 - 1)", "4294967295 samples", "ok = len(s.samples(10)) == 10"),
    "SourceSampler.generate_samples": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
        "s.generate_samples(4 * 10**7)", "40000000 samples", "ok = len(s.generate_samples(10)) == 10"),
    "SourceSampler.generate_separated_samples": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
        "s.generate_separated_samples(2**31 - 1)", "2147483647 samples",
        "ok = len(s.generate_separated_samples(10)) == 10"),
    "Source.generate_distribution": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8)", "s.generate_distribution(ob.FockState([1] * 12))",
        "The 2.44e+08 states of the source's mixture",
        "ok = len(s.generate_distribution(ob.FockState([1] * 4))) == 625"),
    "Source.generate_distribution of one mode": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8)", "s.generate_distribution(ob.FockState([16, 0]))",
        "The 4.29e+09 states of the source's mixture",
        "ok = len(s.generate_distribution(ob.FockState([1, 0]))) == 5"),
    "Source.create_simple_iterator": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8, 0.1)", "s.create_simple_iterator(ob.FockState([128, 128]))",
        "events of the iterator's table",
        "ok = s.create_simple_iterator(ob.FockState([2, 1])).physical_perf > 0"),
    "StateVector.samples": TooLarge(
        "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
        "sv.samples(10**8)", "100000000 samples", "ok = len(sv.samples(10)) == 10"),
    # A code of more than 8 photons takes a heap block of its own in every sample: 1e8 samples
    # take about 7 GB.
    "Clifford2017.samples of 12 photons": TooLarge(
        "s = ob.Clifford2017(); s.set_unitary(haar(24)); s.set_input_state(ob.FockState([1] * 12 + [0] * 12))",
        "s.samples(10**8)", "100000000 samples", "ok = len(s.samples(10)) == 10"),
    "SamplingSimulator.samples, perfect": TooLarge(
        "c = ob.Clifford2017(); c.set_unitary(haar(4)); s = ob.SamplingSimulator(c)",
        "s.samples(svd(4, 2), 2**31 - 1, None)", "2147483647 samples",
        "ok = len(s.samples(svd(4, 2), 10, None)) == 10"),
    "SamplingSimulator.samples, noisy": TooLarge(
        "c = ob.Clifford2017(); c.set_unitary(haar(4)); s = ob.SamplingSimulator(c)",
        "s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1, 1, 0, 0]), 2**31 - 1, None)", "2147483647 samples",
        "ok = len(s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1, 1, 0, 0]), 10, None)) == 10"),
    "StrongSimulator with a source of 20 photons in 40 modes": TooLarge(
        "sim = strong(ob.SLOS, 40)", "sim.probs_svd(ob.Source(0.9, 0.03, 0.8), ob.FockState([1] * 20 + [0] * 20))",
        "photons in 40 modes",
        "ok = len(sim.probs_svd(ob.Source(0.9, 0.03, 0.8), ob.FockState([1] + [0] * 39))) > 0"),
    "layered detector": TooLarge(
        "sim = strong(ob.SLOS_V2, 1, [layered(8)])",
        "sim.probs_svd(ob.SVDistribution({ob.StateVector(ob.FockState([5])): 1}))",
        "states of 5 photons behind 8 beam-splitter layers", "ok = len(sim.probs_svd(svd(1, 1))) == 1"),
    # Refused before the smaller photon counts of the input take their seconds.
    "layered detectors, 4 photons in 4 modes": TooLarge(
        "sim = strong(ob.SLOS, 4, [layered(8)] * 4)", "sim.probs_svd(svd(4, 4))",
        "states of 4 photons behind 8 beam-splitter layers", "ok = len(sim.probs_svd(svd(4, 1))) > 0",
        BOTH_LIMITS),
    # The Python list of the samples weighs more than the native one.
    "Clifford2017.samples of 2e8": TooLarge(
        "s = ob.Clifford2017(); s.set_unitary(haar(4)); s.set_input_state(ob.FockState([1, 1, 0, 0]))",
        "s.samples(2 * 10**8)", "200000000 samples", "ok = len(s.samples(10)) == 10", BOTH_LIMITS),
    "SamplingSimulator.samples, noisy, 2e8": TooLarge(
        "c = ob.Clifford2017(); c.set_unitary(haar(4)); s = ob.SamplingSimulator(c)",
        "s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1, 1, 0, 0]), 2 * 10**8, None)", "200000000 samples",
        "ok = len(s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1, 1, 0, 0]), 10, None)) == 10",
        BOTH_LIMITS),
    "SourceSampler.generate_samples of 3e7": TooLarge(
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
        "s.generate_samples(3 * 10**7)", "30000000 samples", "ok = len(s.generate_samples(10)) == 10",
        BOTH_LIMITS),
    **{f"{cls}.all_probabilities of 12 photons in 24 modes": TooLarge(
        f"b = backend(ob.{cls}, haar(24), [1] * 12 + [0] * 12)", "b.all_probabilities()",
        "output states of 12 photons in 24 modes",
        "b.set_input_state(ob.FockState([1, 1] + [0] * 22)); ok = len(b.all_probabilities()) == 300",
        BOTH_LIMITS)
       for cls in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP")},
    "FSArray.generate of 14 photons in 28 modes": TooLarge(
        "a = ob.FSArray(28, 14)", "a.generate()", "states of 14 photons in 28 modes",
        "ok = a.count() == 35240152720", BOTH_LIMITS),
    "FSDistribution.sample of 1e9": TooLarge(
        "d = ob.FSDistribution(ob.FockState([1, 0]))", "d.sample(10**9)", "1000000000 samples",
        "ok = len(d.sample(10)) == 10", BOTH_LIMITS),
    "SLAPSampler.sampling of 20 photons in 40 modes": TooLarge(
        "s = ob.SLAPSampler(); s.set_unitary(haar(40))", "s.sampling(ob.FockState([1] * 20 + [0] * 20), 10)",
        "output states of 20 photons in 40 modes", "ok = sum(s.sampling(ob.FockState([1] + [0] * 39), 10)) == 10",
        BOTH_LIMITS),
}

# The simulator's progress reports end a call with their own text once the flag is set.
INTERRUPTED = ("Process interrupted by user.", "Cancel requested.")


def _block(code, indent):
    return textwrap.indent(textwrap.dedent(code).strip(), " " * indent)


def interrupted_call_code(case):
    """The child's side: set-up, the call, then the answer's time against the parent's sending
    time (read from stdin, both on the system-wide monotonic clock) and its main thread's CPU time
    against the parent's reading of it at the sending, the after-call, and a later Ctrl-C that
    must reach Python."""
    refusal = ("except ValueError as e:\n    signal.signal(signal.SIGINT, note)\n"
               "    outcome = f'refused: {e}'\n") if case.may_refuse else ""
    return PREAMBLE + f"""
{inspect.getsource(thread_ticks)}
noted = []
def note(*_):
    noted.append(time.monotonic())

stage = "set-up"
print("setting up", flush=True)
try:
{_block(case.setup, 4)}
    stage = "call"
    print("ready", flush=True)
{_block(case.call, 4)}
    # From here on a Ctrl-C is one sent after the call ended.
    signal.signal(signal.SIGINT, note)
    outcome = "returned"
except KeyboardInterrupt as e:
    signal.signal(signal.SIGINT, note)
    outcome = f"interrupted in the {{stage}}: {{e}}"
{refusal}answered, answered_ticks = time.monotonic(), thread_ticks(os.getpid())
sent, sent_ticks = map(float, sys.stdin.readline().split())
while not outcome.startswith("interrupted") and answered < sent and not noted and time.monotonic() < sent + 30:
    time.sleep(0.01)
signal.signal(signal.SIGINT, signal.default_int_handler)
print("answer", repr(outcome), answered - sent, (answered_ticks - sent_ticks) / os.sysconf("SC_CLK_TCK"), flush=True)
if stage == "set-up":
{_block(case.setup, 4)}
    print("set up again", flush=True)
{_block(case.after, 0)}
print("next:", bool(ok), flush=True)
""" + SIGINT_REACHES_PYTHON


@dataclasses.dataclass
class Answer:
    outcome: str = "no answer"  # returned, refused: ..., interrupted in the set-up/call: ...
    latency: float = None  # seconds from SIGINT to the answer; negative when the call ended first
    # The CPU time the child's main thread took meanwhile, to the clock tick: what the latency
    # would be on an idle CPU, whatever else the machine runs.
    cpu_latency: float = None
    next_ok: bool = False
    python_interrupted: bool = False
    status: int = None
    stderr: str = ""

    def problems(self, bound):
        """What is wrong with the answer, in words; empty when nothing is."""
        found = []
        if self.status != 0:
            found.append(f"exit status {self.status}")
        call_ended = self.outcome == "returned" or self.outcome == "interrupted in the call: "
        if not (call_ended or self.outcome.startswith(("refused: ", "interrupted in the set-up: "))
                or self.outcome.removeprefix("interrupted in the call: ") in INTERRUPTED):
            found.append(f"answered {self.outcome!r}")
        if self.latency is not None and self.latency > bound:
            lost = ": the call did not see the signal" if self.outcome == "returned" else ""
            found.append(f"answered {self.latency:.2f} s after SIGINT, more than {bound} s{lost}")
        if not self.next_ok:
            found.append("the next call on the same objects failed")
        if not self.python_interrupted:
            found.append("a later SIGINT did not reach Python")
        return found

    def __str__(self):
        latency = "?" if self.latency is None else f"{self.latency:.3f} s"
        if self.cpu_latency is not None and self.latency >= 0:
            latency += f", {self.cpu_latency:.2f} s of CPU"
        return (f"{self.outcome} ({latency} after SIGINT), next call {'ok' if self.next_ok else 'failed'}, "
                f"later SIGINT {'reached' if self.python_interrupted else 'did not reach'} Python"
                + (f", exit status {self.status}\n{self.stderr[-2000:]}" if self.status else ""))


def interrupt(name, phase="call", delay=1.0, timeout=120, progress=None):
    """Runs LONG_CALLS[name] in a fresh interpreter and sends SIGINT delay seconds after it starts
    the set-up (phase "set-up") or the call (phase "call")."""
    return interrupt_case(LONG_CALLS[name], lambda process: time.sleep(delay), phase, timeout, progress)


def thread_ticks(pid):
    """The CPU time the main thread of process `pid` has used so far, in clock ticks (None once
    it has ended)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[11]) + int(fields[12])  # utime, stime


def cpu_ticks(process):
    """The CPU time a child's threads have used so far, in clock ticks (None once it is reaped)."""
    try:
        with open(f"/proc/{process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[11]) + int(fields[12])  # utime, stime


def while_working(get, process, timeout, by, progress=None):
    """get(seconds) -- what the child gives (a line, its exit status) or queue.Empty or
    subprocess.TimeoutExpired when nothing came -- called again until it gives something. A
    silence ends the wait only once the child has used no CPU for `timeout` seconds, or at the
    monotonic time `by`: its set-up and its exit are fixed work, which a loaded machine stretches
    past any fixed bound, while a child that waits on what does not come uses none. progress(),
    when given, is called as it works."""
    used, quiet_since = cpu_ticks(process), time.monotonic()
    while True:
        try:
            return get(0.5)
        except (queue.Empty, subprocess.TimeoutExpired):
            pass
        now = time.monotonic()
        if (ticks := cpu_ticks(process)) != used:
            used, quiet_since = ticks, now
            if progress is not None:
                progress()
        if now - quiet_since > timeout or now > by:
            raise subprocess.TimeoutExpired(process.args, timeout)


def interrupt_case(case, wait, phase="call", timeout=120, progress=None):
    """Runs the LongCall case in a fresh interpreter and sends SIGINT once wait(process) returns,
    called when the child starts the set-up (phase "set-up") or the call (phase "call").
    `timeout` bounds the time from SIGINT to the answer and every silence of the child while it
    uses no CPU (see while_working); ten times `timeout` bounds every silence, against a set-up in
    a loop. progress(), when given, is called as the child prints and as it works: a harness that
    counts a silent worker as hung must not count a slow set-up or exit (seconds under the
    sanitizers or on a loaded machine)."""
    process = subprocess.Popen(python_command(interrupted_call_code(case)),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    answer = Answer()
    output = []
    lines, errors = queue.Queue(), []
    reader = threading.Thread(target=lambda: errors.append(process.stderr.read()), daemon=True)
    reader.start()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout] + [lines.put(None)],
                     daemon=True).start()

    def until(get, by=math.inf):
        return while_working(get, process, timeout, min(by, time.monotonic() + 10 * timeout), progress)

    def next_line(by=math.inf):
        return until(lambda seconds: lines.get(timeout=seconds), by)

    try:
        wanted = "setting up\n" if phase == "set-up" else "ready\n"
        while (line := next_line()) is not None:
            if progress is not None:
                progress()
            if line == wanted:
                break
        wait(process)
        ticks = thread_ticks(process.pid)
        ticks = math.nan if ticks is None else ticks
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            process.stdin.write(f"{sent!r} {ticks}\n")
            process.stdin.close()
        except BrokenPipeError:  # it ended first: what it printed says how
            pass
        # A call that runs on past the signal is not silent, but does not answer either. After an
        # interrupted set-up the child makes the set-up again before its next call, which takes
        # longer than an answer.
        answered = False
        while (line := next_line(math.inf if answered else sent + timeout)) is not None:
            output.append(line)
            answered |= line.startswith("answer ")
            if progress is not None:
                progress()
        answer.status = until(lambda seconds: process.wait(timeout=seconds))
        reader.join(timeout)
        answer.stderr = "".join(errors)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        answer.outcome = f"no answer in {timeout} s"
    for line in map(str.rstrip, output):
        if line.startswith("answer "):
            outcome, latency, cpu = line.removeprefix("answer ").rsplit(" ", 2)
            answer.outcome, answer.latency = eval(outcome), float(latency)  # repr of a str
            cpu = float(cpu)
            answer.cpu_latency = cpu if answer.latency >= 0 and not math.isnan(cpu) else None
        answer.next_ok |= line == "next: True"
        answer.python_interrupted |= line == "python interrupted"
    return answer


def resident_bytes(process):
    """The resident memory of a running child, in bytes (0 once it has ended)."""
    try:
        with open(f"/proc/{process.pid}/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (FileNotFoundError, ProcessLookupError):
        return 0


def until_grown(grown, deadline=300):
    """A wait for interrupt_case: until the child's resident memory has grown by `grown` bytes
    since the call started (or the child has ended, or `deadline` seconds have passed)."""
    def wait(process):
        start = resident_bytes(process)
        end = time.monotonic() + deadline
        while process.poll() is None and time.monotonic() < end and resident_bytes(process) < start + grown:
            time.sleep(0.01)
    return wait


def until_settled(grown, quiet=0.2, deadline=300):
    """A wait for interrupt_case: until the child's resident memory, once grown by `grown` bytes,
    has not grown for `quiet` seconds: a call that built its result and now passes over it."""
    def wait(process):
        until_grown(grown, deadline)(process)
        end = time.monotonic() + deadline
        last, since = resident_bytes(process), time.monotonic()
        while process.poll() is None and time.monotonic() < end and time.monotonic() < since + quiet:
            time.sleep(0.01)
            if (now := resident_bytes(process)) > last + (1 << 20):
                last, since = now, time.monotonic()
    return wait


def unhindered(name, cap):
    """Seconds LONG_CALLS[name] runs in a fresh interpreter when nothing stops it, or None when it
    runs past cap seconds (it is then killed)."""
    case = LONG_CALLS[name]
    code = PREAMBLE + textwrap.dedent(case.setup) + "\nprint('ready', flush=True)\nstart = time.monotonic()\n" + \
        f"try:\n{_block(case.call, 4)}\nexcept ValueError:\n    pass\nprint(time.monotonic() - start)\n"
    # Unbuffered: a buffered readline could take the time's line too, which communicate then misses.
    process = subprocess.Popen(python_command(code), stdout=subprocess.PIPE, bufsize=0)
    try:
        process.stdout.readline()
        output = process.communicate(timeout=cap + 1)[0].decode()
        if process.returncode != 0:
            raise RuntimeError(f"{name} ended with status {process.returncode} when nothing stopped it")
        seconds = float(output.split()[-1])
        return seconds if seconds <= cap else None
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


GAPS = """
stamps = []
signal.signal(signal.SIGALRM, lambda *_: stamps.append((time.monotonic(), time.thread_time())))
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
start = (time.monotonic(), time.thread_time())
try:
{call}
except ValueError:
    pass
end = (time.monotonic(), time.thread_time())
signal.setitimer(signal.ITIMER_REAL, 0, 0)
points = [start] + stamps + [end]
cpu, at = max((b[1] - a[1], a[0] - start[0]) for a, b in zip(points, points[1:]))
print(end[0] - start[0], cpu, at)
"""


def kept_call(case):
    """The case's call, its result kept by a name: a result the line drops would be freed by the
    interpreter inside a measured stretch."""
    call = textwrap.dedent(case.call).strip()
    body = ast.parse(call).body
    return "kept = " + call if len(body) == 1 and isinstance(body[0], ast.Expr) else call


def longest_gap(name, cap):
    """Runs LONG_CALLS[name] in a fresh interpreter with a SIGALRM handler due every 2 ms, which
    runs at each poll; returns (seconds the call ran, the longest stretch of the calling thread's
    CPU time between two polls, seconds into the call it began), None when the call runs past
    `cap` seconds. CPU time, so that a loaded machine does not lengthen it. Raises RuntimeError
    when the interpreter fails."""
    case = LONG_CALLS[name]
    code = PREAMBLE + textwrap.dedent(case.setup) + GAPS.format(call=textwrap.indent(kept_call(case), "    "))
    try:
        run = subprocess.run(python_command(code), capture_output=True, text=True, timeout=cap + 60)
    except subprocess.TimeoutExpired:
        return None
    if run.returncode != 0:
        raise RuntimeError(f"{name} ended with status {run.returncode}\n{run.stderr[-2000:]}")
    seconds, cpu, at = map(float, run.stdout.split()[-3:])
    return seconds, cpu, at


def sanitized():
    """True in a run under the address sanitizer, which reserves terabytes of address space: an
    address-space limit cannot be set there."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def limit_address_space(limit):
    """A preexec_fn that sets the child's address-space limit, as ulimit -v does."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def refused_under_limit(name, limit):
    """Runs TOO_LARGE[name] in a fresh interpreter under an address-space limit of limit bytes;
    returns its exit status, what it printed and its error output."""
    case = TOO_LARGE[name]
    code = PREAMBLE + textwrap.dedent(case.setup) + f"""
start = time.monotonic()
try:
{_block(case.call, 4)}
    print("returned")
except ValueError as e:
    print("refused", time.monotonic() - start < 1, e)
{_block(case.after, 0)}
print("next:", bool(ok))
"""
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300,
                            preexec_fn=limit_address_space(limit))
    return result.returncode, result.stdout.splitlines(), result.stderr
