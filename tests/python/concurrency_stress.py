"""Seeded sequences of concurrent calls on shared and private objects, each answer checked against a
plain model; run by test_concurrency_stress.py, one worker subprocess per run of sequences, so that a
crash or a hang is a finding with its seed:index and not a dead pytest.

A sequence is N threads (the first on the process's main thread), each with a seeded list of
operations: long calls with progress callables (that re-enter the call's own objects, use others,
cancel, raise, send SIGINT, sleep or join a thread while a SIGINT comes, or start a setter on the
busy object), setters, Config changes and SIGINTs. Threads interleave as they will: a shared
object's answer must match the model for one of the settings that can have been in force during
the call, whatever the interleaving. A call on an object that another thread's call holds waits
for it, unless that call runs Python code meanwhile (its progress callable, a signal handler):
then it is refused, and a refusal is checked against the calls that were in progress. Half the
sequences keep Python's default SIGINT handler (a Ctrl-C then ends the main thread's call, or
raises in its Python code); the others install a handler of their own, which every Ctrl-C must
reach and no call may take over.

    python tests/python/concurrency_stress.py SEED:INDEX    replays one sequence in this process
"""
import collections
import contextlib
import gc
import itertools
import json
import math
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import traceback
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Everything the operations use is imported here, before any signal is sent or the timer armed: a
# Ctrl-C that lands inside an import leaves the module half made or the import lock held
# (ImportsWhileArmed tells).
from haar import haar_unitary  # noqa: E402 (found through the path above)
from interrupt import python_command  # noqa: E402
from strong_reference import DETECTORS, POSTSELECTIONS, permanent, reference, state_vector  # noqa: E402

# Sanitized code runs several times slower (scripts/fuzz.sh sets it).
SLOW = float(os.environ.get("ORBANDILE_FUZZ_SLOW", "1"))
TIMEOUT = float(os.environ.get("ORBANDILE_STRESS_TIMEOUT", "60")) * SLOW
EMPTY = "^(No .*|Unable to normalize an empty distribution)$"
REENTRANT = "^reentrant call inside {}: {} is in progress$"
INTERRUPTED = "Process interrupted by user."
CANCELLED = "Cancel requested."


class Finding(AssertionError):
    pass


class CallableError(Exception):
    """What a raising progress callable raises: the call must end with it."""


class ImportsWhileArmed:
    """A finder that finds nothing and notes each module first imported while a sequence runs,
    which is a fault of this file: a Ctrl-C that lands in the import leaves an ImportError behind
    or the import lock held, and the worker hangs."""
    armed = False
    loaded = []

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if cls.armed:
            cls.loaded.append(name)
        return None


# ---------------------------------------------------------------------------------------------
# Plans: a pure function of seed:index


def block_unitary(rng, split, m):
    u = np.zeros((m, m), dtype=complex)
    u[:split, :split] = haar_unitary(split, rng.randrange(10**6))
    u[split:, split:] = haar_unitary(m - split, rng.randrange(10**6))
    return u


def noisy_input(rng, m):
    """Entries as strong_reference.reference takes them: a mixture of one to two states, at least
    one noisy (a simulation with noisy photons reports progress)."""
    entries, seen = [], set()
    for k in range(rng.choice([1, 2])):
        n = rng.randint(1, 3)
        groups = {}
        for _ in range(n):
            tag = rng.randint(1, 2) if k == 0 or rng.random() < 0.5 else 0
            counts = list(groups.get(tag, (0,) * m))
            counts[rng.randrange(m)] += 1
            groups[tag] = tuple(counts)
        if 0 in groups and len(groups) > 1:
            continue  # a state is perfect or noisy, not both
        key = str(sorted(groups.items()))
        if key not in seen:
            seen.add(key)
            entries.append((rng.uniform(0.2, 1.0), [(1.0, groups)]))
    return entries


CALLABLES = ["none", "none", "reenter", "reenter", "private", "cancel", "raise", "sigint", "busy_setter",
             "sleep", "join"]


def plan(seed, index):
    """The sequence seed:index: its objects' palettes and each thread's operations."""
    rng = random.Random(f"{seed}:{index}")
    m = rng.choice([3, 4])
    p = {"seed": seed, "index": index, "m": m, "backend": rng.choice(["SLOS", "SLOS_V2", "SLOS_V3", "SLAP"])}
    # Strong simulation: every setting from a small palette, so that a few candidates cover a call.
    p["unitaries"] = [haar_unitary(m, rng.randrange(10**6)) for _ in range(3)]
    p["heralds"] = [{}, {m - 1: 0}, {0: 1}]
    p["postselects"] = [None, rng.choice(range(len(POSTSELECTIONS))), rng.choice(range(len(POSTSELECTIONS)))]
    p["detectors"] = [[], ["threshold"] * m, [rng.choice(list(DETECTORS)) for _ in range(m)]]
    p["inputs"] = [noisy_input(rng, m) for _ in range(3)]
    # Sampling: block-diagonal unitaries on 6 modes keep the photons of each block in it.
    p["splits"] = [3, 2, 3]
    p["sampling_unitaries"] = [block_unitary(rng, s, 6) for s in p["splits"]]
    p["sampling_heralds"] = [{}, {5: 0}]
    p["sampling_inputs"] = [(1, 1, 0, 1, 0, 0), (1, 0, 1, 0, 1, 1), (0, 1, 1, 1, 0, 0)]
    p["fsa"] = (rng.randint(2, 6), rng.randint(1, 4))
    threads = []
    for t in range(rng.randint(2, 4)):
        ops = []
        for _ in range(rng.randint(4, 9)):
            ops.append(random_op(rng, p, t))
        threads.append(ops)
    p["threads"] = threads
    # Who has SIGINT: Python's default handler, or one of the sequence's own.
    p["sigint"] = rng.choice(["default", "handler"])
    # Drawn apart, so that what the first draws planned stays as it was. A timer's handler that
    # changes the shared function (which the call it interrupts may be using) or sleeps while the
    # other threads use it, and brief calls on that function, which poll and so run the handlers.
    extra = random.Random(f"{seed}:{index}:handlers")
    p["alarm"] = extra.choice([None, "change", "sleep"])
    # Only beside a SIGINT handler that raises nothing: a timer firing every few milliseconds
    # multiplies the points where the default handler's KeyboardInterrupt lands inside Python
    # 3.11's own lock bookkeeping (a condition's wait then fails with "release unlocked lock"),
    # and it would cut the timer handler's own change in the middle.
    if p["sigint"] == "default":
        p["alarm"] = None
    p["function"] = extra.choice([(14, 6), (11, 8), (16, 6)])
    for t, ops in enumerate(threads):
        # A Ctrl-C raised in an in-place change of the main thread would leave it made halfway.
        if t == 0 and p["sigint"] == "default":
            continue
        for _ in range(extra.randint(0, 3)):
            ops.insert(extra.randint(0, len(ops)), {"op": extra.choice(["flip", "shift", "function_copy"])})
    # Drawn apart as well: calls that read the sequence's Python containers or make lists, and a
    # timer's handler that changes those containers under them or walks gc.get_objects(), reading
    # every large list, as a memory profiler run from a timer does. With the sequence's own SIGINT
    # handler only, as the timer above.
    more = random.Random(f"{seed}:{index}:containers")
    p["meddle"] = more.choice([None, "containers", "gc_walk"]) if p["sigint"] == "handler" else None
    for ops in threads:
        for _ in range(more.randint(0, 2)):
            ops.insert(more.randint(0, len(ops)), {"op": more.choice(["count_dict", "samples_list", "sv_samples"])})
    return p


def random_op(rng, p, t):
    roll = rng.random()
    where = "shared" if rng.random() < 0.65 else "private"
    behaviour = rng.choice(CALLABLES)
    fire = rng.randint(1, 3)  # the callable's call that cancels, raises or sends SIGINT
    if roll < 0.22:
        return {"op": "strong", "where": where, "input": rng.randrange(3), "callable": behaviour, "fire": fire}
    if roll < 0.34:
        attr = rng.choice(["unitary", "heralds", "postselect", "detectors"])
        return {"op": "strong_set", "where": where, "attr": attr, "value": rng.randrange(3)}
    if roll < 0.52:
        return {"op": "sample", "where": where, "input": rng.randrange(3), "count": rng.choice([20, 200, 2000]),
                "callable": behaviour, "fire": fire}
    if roll < 0.60:
        attr = rng.choice(["unitary", "heralds"])
        return {"op": "sample_set", "where": where, "attr": attr, "value": rng.randrange(3 if attr == "unitary" else 2)}
    if roll < 0.64:
        return {"op": "clifford", "where": where, "count": rng.choice([5, 50])}
    if roll < 0.76:
        return {"op": "permanent", **random_permanent(rng)}
    if roll < 0.82:
        return {"op": "estimate", "n": rng.randint(4, 16), "iterations": rng.choice([10, 10**3, 10**5]),
                "seed": rng.randrange(10**6)}
    if roll < 0.88:
        return {"op": "fsa", "probe": rng.randrange(10**6)}
    if roll < 0.94:
        return {"op": "config", "threads": rng.choice([0, 1, 2, 3])}
    return {"op": "sigint"}


PTYPES = {"cx": ["", "glynn", "ryser"], "fl": ["", "glynn", "ryser"], "in": ["", "ryser"]}


def random_permanent(rng):
    kind = rng.choice(["cx", "fl", "in"])
    if rng.random() < 0.4:
        return {"kind": kind, "dense": True, "n": rng.randint(1, 6), "ptype": rng.choice(PTYPES[kind]),
                "seed": rng.randrange(10**6)}
    n = rng.randint(8, 24 if kind != "in" else 16)
    sizes = []
    while sum(sizes) < n:
        sizes.append(min(rng.randint(1, 12 if kind != "in" else 4), n - sum(sizes)))
    return {"kind": kind, "dense": False, "sizes": sizes, "ptype": rng.choice(PTYPES[kind]),
            "seed": rng.randrange(10**6)}


# ---------------------------------------------------------------------------------------------
# The model
#
# Its tuples, and the arguments it unpacks with *, are made from lists, as in strong_reference.py:
# one CPython makes from another iterable it resizes as it goes, which fails while the timer's
# gc.get_objects() walk holds it.


def exact_permanent_of(rows):
    """perm of small rows in Gaussian rationals (re, im), by the definition."""
    total = (Fraction(0), Fraction(0))
    for sigma in itertools.permutations(range(len(rows))):
        term = (Fraction(1), Fraction(0))
        for i, j in enumerate(sigma):
            x = complex(rows[i][j])
            term = gaussian_product(term, (Fraction(x.real), Fraction(x.imag)))
        total = (total[0] + term[0], total[1] + term[1])
    return total


def gaussian_product(a, b):
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def permanent_case(op):
    """(matrix, exact permanent, Ryser's loss, perm|A|, exact permanent in Gaussian rationals):
    scaled blocks of ones, rows and columns shuffled, whose permanent is the product of c^s s!,
    or a small dense matrix against naive permanents. Ryser's double sum can lose n 2^-53 times the
    sum of its terms' magnitudes, which for blocks is the product of |c|^s sum_k C(s, k) k^s: up
    to 1e-3 relative on a 24-row block."""
    rng = np.random.default_rng(op["seed"])
    dtype = {"cx": complex, "fl": float, "in": np.int64}[op["kind"]]

    def scalar():
        if op["kind"] == "cx":
            return complex(rng.uniform(0.5, 1.2), rng.uniform(-0.5, 0.5))
        if op["kind"] == "fl":
            return float(rng.choice([-1, 1]) * rng.uniform(0.5, 1.2))
        return int(rng.choice([-2, -1, 1, 2]))

    if op["dense"]:
        n = op["n"]
        a = np.array([[scalar() for _ in range(n)] for _ in range(n)], dtype=dtype)
        return (a, permanent(a.tolist()) if n else 1, 0.0, permanent(np.abs(a).tolist()) if n else 1,
                exact_permanent_of(a.tolist()))
    n = sum(op["sizes"])
    a = np.zeros((n, n), dtype=dtype)
    exact, terms, absolute, start = 1, 1.0, 1.0, 0
    rational = (Fraction(1), Fraction(0))
    for s in op["sizes"]:
        c = scalar()
        a[start:start + s, start:start + s] = c
        exact *= c ** s * math.factorial(s)
        terms *= abs(c) ** s * sum(math.comb(s, k) * k ** s for k in range(s + 1))
        absolute *= abs(c) ** s * math.factorial(s)
        for _ in range(s):
            rational = gaussian_product(rational, (Fraction(complex(c).real), Fraction(complex(c).imag)))
        rational = (rational[0] * math.factorial(s), rational[1] * math.factorial(s))
        start += s
    a = a[rng.permutation(n)][:, rng.permutation(n)]
    return np.ascontiguousarray(a), exact, n * 2.0 ** -53 * terms, absolute, rational


# The sequence's own SIGINT handler while it runs; see shielded().
COUNTING_HANDLER = [None]


@contextlib.contextmanager
def shielded():
    """Keeps a Ctrl-C from raising on the main thread (default handler) in the middle of the
    model's bookkeeping: the sequence's own handler counts it meanwhile."""
    if threading.current_thread() is not threading.main_thread() or COUNTING_HANDLER[0] is None \
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    signal.signal(signal.SIGINT, COUNTING_HANDLER[0])
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


class Tracker:
    """The settings of one object as the model sees them: a setter records its value before the
    native call and again once it returned, so that a call can list every value that may have been
    in force while it ran. Setters of one object are serialised here, so that their order is the
    native one; calls never take the setter lock (callables never wait for a setter)."""

    def __init__(self, **state):
        self.lock = threading.Lock()
        self.setter_lock = threading.Lock()
        self.state = dict(state)
        self.started = []  # (attr, value) of every setter, in order
        self.done = 0  # how many of them completed or failed

    def set(self, attr, value, native):
        with shielded(), self.setter_lock:
            with self.lock:
                self.started.append((attr, value))
            try:
                native()
                with self.lock:
                    self.state[attr] = value
            finally:
                with self.lock:
                    self.done += 1

    def begin(self):
        with self.lock:
            return dict(self.state), self.done

    def candidates(self, begun):
        """Per setting, the values that may have been in force during a call begun at `begun`."""
        state, done = begun
        with self.lock:
            later = self.started[done:]
        values = {k: [v] for k, v in state.items()}
        for attr, value in later:
            if value not in values[attr]:
                values[attr].append(value)
        return values


def combinations(candidates):
    keys = list(candidates)
    for values in itertools.product(*[candidates[k] for k in keys]):
        yield dict(zip(keys, values))


class Sequence:
    """One sequence's objects, its model and its findings' context."""

    def __init__(self, p):
        import orbandile as ob
        self.ob, self.p = ob, p
        self.sent = 0  # SIGINTs sent to the process
        self.handled = 0  # those the interpreter's handler saw
        self.consumed = 0  # those that ended a main-thread call
        self.count_lock = threading.Lock()
        self.calls = {}  # thread id -> the Call of its long call in progress
        self.held = []  # every long call, to judge the refusals by
        self.refusals = []  # refused operations: (thread id, main thread, key, begun, ended, message, Ctrl-C sent)
        self.seen = collections.Counter()  # how calls ended, for the campaign's summary
        self.stray = []  # callables run outside their call
        self.timers = []  # the callables' delayed Ctrl-Cs, all sent before the sequence ends
        self.log = []
        self.references = {}
        self.shared = self.objects("shared")
        self.private = {}
        fsa_m, fsa_n = p["fsa"]
        self.fsa = ob.FSArray(fsa_m, fsa_n)
        self.fsa_count = math.comb(fsa_m + fsa_n - 1, fsa_n)
        # One value for every state, whatever the order of its flips and shifts, which do not
        # commute: a change torn by another leaves two.
        fm, fn = p["function"]
        self.function_size = math.comb(fm + fn - 1, fn)
        self.function = ob.FSFunction(ob.FSArray(fm, fn), [1.0] * self.function_size)
        self.unit = ob.FSFunction(self.function)
        # When the timer was armed: its handler may run inside any call of the main thread from then on.
        self.armed = None
        # The main thread's operations and its timer handler's changes: (begun, ended, op, key), the
        # calls in which a handler may have run.
        self.main_spans = []
        self.alarm_problems = []
        # Read by BSCount(dict) and BSSamples(list) while the timer's handler may change them: each
        # value tells its key's index, (g + 1) * 10**6 + index, g the generation of the change.
        self.container_states = list(ob.FSArray(11, 7))
        self.container_index = {s: i for i, s in enumerate(self.container_states)}
        self.count_source = {s: 10**6 + i for i, s in enumerate(self.container_states)}
        self.list_source = list(self.container_states)
        self.generation = 0
        self.last_walk = 0.0

    def objects(self, name):
        """A back-end and its StrongSimulator, a Clifford2017 and its SamplingSimulator, with their
        trackers, all set to the first value of each palette."""
        ob, p = self.ob, self.p
        backend = getattr(ob, p["backend"])()
        backend.set_unitary(p["unitaries"][0])
        sim = ob.StrongSimulator(backend)
        sim.rel_precision = 1e-13
        sim.callback_interval = 0
        sim.progress_callback = self.dispatch
        sampler = ob.Clifford2017()
        sampler.set_unitary(p["sampling_unitaries"][0])
        sampler.set_input_state(ob.FockState(list(p["sampling_inputs"][0])))
        ssim = ob.SamplingSimulator(sampler)
        ssim.callback_interval = 0
        ssim.progress_callback = self.dispatch
        return {"name": name, "backend": backend, "sim": sim, "sampler": sampler, "ssim": ssim,
                "strong": Tracker(unitary=0, heralds=0, postselect=0, detectors=0),
                "sampling": Tracker(unitary=0, heralds=0, input=0)}

    def dispatch(self, progress, message):
        """Every simulator's one progress callable, installed once: the calling thread's call
        answers, so that no thread's call runs another's callable."""
        call = self.calls.get(threading.get_ident())
        if call is None:
            self.stray.append(f"a progress callable ran on {threading.current_thread().name}, outside any "
                              f"call of that thread ({message!r})")
            return False
        return call(progress, message)

    def of(self, op, thread):
        if op.get("where") == "shared":
            return self.shared
        if thread not in self.private:
            self.private[thread] = self.objects(f"private {thread}")
        return self.private[thread]

    def note(self, text):
        self.log.append(f"[{threading.current_thread().name}] {text}")

    def send_sigint(self):
        with self.count_lock:
            self.sent += 1
        os.kill(os.getpid(), signal.SIGINT)

    def unaccounted(self):
        with self.count_lock:
            return self.sent - self.handled - self.consumed

    def interpreted(self, what):
        """A KeyboardInterrupt the interpreter raised on the main thread (default handler)."""
        with self.count_lock:
            self.handled += 1
            if self.handled + self.consumed > self.sent:
                raise Finding(f"{what}: {self.handled + self.consumed} Ctrl-C taken for {self.sent} sent")

    def consume(self, what):
        with self.count_lock:
            self.consumed += 1
            if self.handled + self.consumed > self.sent:
                raise Finding(f"{what}: {self.handled + self.consumed} Ctrl-C taken ({self.handled} by the "
                              f"interpreter, {self.consumed} by calls) for {self.sent} sent")

    def meddle(self, how):
        """The timer handler's change of the containers, or its walk over gc.get_objects()."""
        if how == "containers":
            self.generation += 1
            g = self.generation
            if g % 3 == 0:
                self.count_source.clear()
                self.list_source.clear()
            for i, s in enumerate(self.container_states):
                self.count_source[s] = (g + 1) * 10**6 + i
            self.list_source[:] = self.container_states[::-1] if g % 2 else self.container_states
        elif time.monotonic() - self.last_walk > 0.05:
            for o in gc.get_objects():
                if type(o) is list and len(o) > 1000:
                    for item in o:
                        pass
            self.last_walk = time.monotonic()

    def check_function(self, function, what):
        values = set(function.values())
        if len(function) != self.function_size or len(values) != 1:
            raise Finding(f"{what} has {len(function)} entries of values {sorted(values)[:4]}...")

    # Strong simulation -----------------------------------------------------------------------

    def strong_reference(self, input_index, settings):
        key = (input_index, *sorted(settings.items()))
        if key not in self.references:
            p = self.p
            ps = p["postselects"][settings["postselect"]]
            self.references[key] = reference({
                "m": p["m"], "u": p["unitaries"][settings["unitary"]], "entries": p["inputs"][input_index],
                "heralds": p["heralds"][settings["heralds"]],
                "postselect": None if ps is None else POSTSELECTIONS[ps],
                "detectors": p["detectors"][settings["detectors"]], "min_photons": 0,
                "differentiate_perf": False, "keep_heralds": True})
        return self.references[key]

    def svd(self, input_index):
        m = self.p["m"]
        entries = self.p["inputs"][input_index]
        return self.ob.SVDistribution({state_vector(m, components): w for w, components in entries})

    def check_strong(self, out, error, input_index, candidates, what):
        """The answer (or the error) must be the model's for one of the candidate settings."""
        tried = []
        for settings in combinations(candidates):
            expected = self.strong_reference(input_index, settings)
            tried.append(settings)
            if expected is RuntimeError:
                if isinstance(error, RuntimeError) and re.match(EMPTY, str(error)):
                    return
                continue
            if error is None:
                final, _, _ = expected
                if out.keys() <= final.keys() and all(abs(out.get(s, 0.0) - q) <= 1e-9 for s, q in final.items()):
                    return
        raise Finding(f"{what}: answered {error!r} / {sorted(out.items()) if out else out} , which no candidate "
                      f"setting gives: {tried}")

    def apply_strong(self, objects, attr, value):
        """The native setter of a strong setting, by palette index."""
        ob, p = self.ob, self.p
        if attr == "unitary":
            objects["backend"].set_unitary(p["unitaries"][value])
        elif attr == "heralds":
            objects["sim"].heralds = p["heralds"][value]
        elif attr == "postselect":
            ps = p["postselects"][value]
            objects["sim"].postselect = ob.PostSelect() if ps is None else ob.PostSelect(POSTSELECTIONS[ps][0])
        else:
            objects["sim"].set_detectors([DETECTORS[d][0] for d in p["detectors"][value]])

    def apply_sampling(self, objects, attr, value):
        p = self.p
        if attr == "unitary":
            objects["sampler"].set_unitary(p["sampling_unitaries"][value])
        else:
            objects["ssim"].heralds = p["sampling_heralds"][value]

    # Sampling ------------------------------------------------------------------------------

    def check_samples(self, samples, inputs, candidates, count, what, heralds_apply=True):
        """Every sample of one call has its input's photons, per block of one candidate unitary, and
        the heralds of one candidate."""
        p = self.p
        for settings in combinations(candidates):
            split = p["splits"][settings["unitary"]]
            heralds = p["sampling_heralds"][settings.get("heralds", 0)] if heralds_apply else {}
            for state in inputs:
                left = sum(state[:split])
                if all(s.m == 6 and s.n == sum(state) and sum(list(s)[:split]) == left
                       and all(s[k] == c for k, c in heralds.items()) for s in samples):
                    if count is not None and not heralds and len(samples) != count:
                        continue
                    return
        raise Finding(f"{what}: {len(samples)} samples {[list(s) for s in samples[:5]]}... fit no candidate "
                      f"({candidates}, inputs {inputs}, {count} wanted)")


# ---------------------------------------------------------------------------------------------
# Running a sequence


class Call:
    """A long call's progress callable and what it saw: re-entry into the call's own objects, use
    of others, a cancel, an error, a SIGINT or a setter started on the busy object."""

    def __init__(self, seq, objects, op, thread, own):
        self.seq, self.objects, self.op, self.thread, self.own = seq, objects, op, thread, own
        self.calls = 0
        self.fired = False
        self.problems = []
        self.helper = None
        self.helper_done = threading.Event()
        self.helper_refused = False
        self.key = None  # the objects it holds: (their group, "strong" or "sampling")
        self.ident, self.begun, self.ended = threading.get_ident(), None, None
        # Unknown when a Ctrl-C ends __exit__ before it notes the count.
        self.sent_at_end = None

    def __call__(self, progress, message):
        seq, op = self.seq, self.op
        self.calls += 1
        behaviour = op["callable"]
        if behaviour == "reenter":
            for target, code in self.own:
                try:
                    code()
                    self.problems.append(f"re-entering {target} was not refused")
                except RuntimeError as e:
                    if not re.match(REENTRANT.format(target, self.name), str(e)):
                        self.problems.append(f"re-entering {target}: {e!r}")
                    seq.seen["re-entry refused"] += 1
        elif behaviour == "private":
            try:
                seq.ob.Config.compute_max_thread_count = 1 + self.calls % 3
                a, exact, *_ = permanent_case({"kind": "cx", "dense": True, "n": 4, "ptype": "", "seed": self.calls})
                if abs(seq.ob.permanent_cx(a) - exact) > 1e-9 * max(1, abs(exact)):
                    self.problems.append("a permanent computed in the callable is wrong")
                helper = seq.of({"where": "private"}, f"{self.thread}-callable")
                sent, unaccounted = seq.sent, seq.unaccounted()
                out = helper["sampler"].samples(3)
                # Inside a main-thread call, a Ctrl-C cuts this one short too (the outer call ends on it).
                cut = (self.thread == 0 and seq.p["sigint"] == "default" and len(out) < 3
                       and (seq.sent > sent or unaccounted > 0))
                if cut:
                    seq.seen["Ctrl-C cut a call inside a callable short"] += 1
                if (len(out) != 3 and not cut) or any(s.n != 3 for s in out):
                    self.problems.append(f"a private sampler used in the callable drew {out}")
            except Exception as e:  # noqa: BLE001 -- any error here is a finding
                self.problems.append(f"using other objects in the callable: {e!r}")
        elif behaviour in ("sleep", "join") and self.calls == op["fire"] and not self.fired:
            # A Ctrl-C while the callable waits: with the default handler on the main thread it
            # raises there; otherwise the wait goes on.
            self.fired = True
            # Started and listed as one step: another thread's Ctrl-C raising in start()'s wait
            # would leave a running timer unlisted, unjoined, whose Ctrl-C the next sequence's
            # handler would take.
            with shielded():
                timer = threading.Timer(0.01, seq.send_sigint)
                timer.start()
                seq.timers.append(timer)
            if behaviour == "sleep":
                time.sleep(0.1)
            else:
                joined = threading.Thread(target=self.use_private, name=f"{self.thread}-joined", daemon=True)
                # A Ctrl-C raising inside Python's own start() leaves its lock released twice
                # ('release unlocked lock'): the start is not the call under test.
                with shielded():
                    joined.start()
                try:
                    joined.join()
                except RuntimeError as e:
                    # Python 3.11's join, interrupted by the Ctrl-C while the thread ends, can
                    # release the thread's lock after the thread did: the interpreter's race
                    # stands for that Ctrl-C.
                    if str(e) != "release unlocked lock":
                        raise
                    raise KeyboardInterrupt from e
        elif behaviour == "busy_setter" and self.helper is None:
            self.helper = threading.Thread(target=self.set_busy_object, name=f"{self.thread}-setter", daemon=True)
            with shielded():
                self.helper.start()
            # Detection only: a setter that neither waits for the call nor is refused completes meanwhile.
            if self.helper_done.wait(0.02) and not self.helper_refused:
                self.problems.append("a setter from another thread ran while the call held its object")
        if self.calls == op["fire"] and not self.fired:
            if behaviour == "cancel":
                self.fired = True
                return True
            if behaviour == "raise":
                self.fired = True
                raise CallableError("from the callable")
            if behaviour == "sigint":
                self.fired = True
                seq.send_sigint()
        return False

    def use_private(self):
        try:
            time.sleep(0.05)
            out = self.seq.of({"where": "private"}, f"{self.thread}-joined")["sampler"].samples(3)
            if len(out) != 3:
                self.problems.append(f"a sampler used by a thread the callable joined drew {out}")
        except BaseException as e:  # noqa: B036 -- reported
            self.problems.append(f"a thread the callable joined failed: {e!r}")

    def set_busy_object(self):
        """Refused while the call runs its callable, else waits for the call's end."""
        try:
            self.busy_setter()
            self.seq.seen["setter waited for a call"] += 1
        except RuntimeError as e:
            if re.match(REENTRANT.format(r"\w+", re.escape(self.name)), str(e)):
                self.helper_refused = True
                self.seq.seen["setter refused while the callable ran"] += 1
            else:
                self.problems.append(f"the busy object's setter failed: {e!r}")
        except BaseException as e:  # noqa: B036 -- reported
            self.problems.append(f"the busy object's setter failed: {e!r}")
        self.helper_done.set()

    def __enter__(self):
        self.seq.calls[self.ident] = self
        self.on_main = threading.current_thread() is threading.main_thread()
        self.begun = time.monotonic()
        with self.seq.count_lock:
            self.seq.held.append(self)
        return self

    def __exit__(self, *_):
        self.ended = time.monotonic()
        self.sent_at_end = self.seq.sent
        del self.seq.calls[self.ident]

    def end(self):
        # A Ctrl-C raised in the callable (default handler) may have come before the start, or
        # during a join, after which Python 3.11 takes the thread for ended: its event tells.
        if self.helper is not None and self.helper.ident is not None:
            deadline = time.monotonic() + TIMEOUT / 2
            while not self.helper_done.is_set() and time.monotonic() < deadline:
                try:
                    self.helper_done.wait(0.05)
                except KeyboardInterrupt:
                    self.seq.interpreted("waiting for the callable's setter")
            if not self.helper_done.is_set():
                self.problems.append("the setter waiting for the call never ran")
        if self.problems:
            raise Finding("; ".join(dict.fromkeys(self.problems)))


def outcome_of(seq, call, on_main, error, what):
    """Checks how a call ended against its callable and the Ctrl-Cs sent; returns whether it was
    interrupted (by its own cancel or a Ctrl-C), so that the answer is not checked."""
    if isinstance(error, KeyboardInterrupt):
        text = str(error)
        if text == CANCELLED and call is not None and call.op["callable"] == "cancel" and call.fired:
            seq.seen["cancelled"] += 1
            return True
        default = seq.p["sigint"] == "default"
        # A simulator's progress report gives its own text to a Ctrl-C.
        if text in (INTERRUPTED, CANCELLED) and on_main and default:
            seq.consume(what)
            seq.seen["Ctrl-C ended a main-thread call"] += 1
            return True
        # Raised by the interpreter in the Python code the call ran (its callable).
        if text == "" and on_main and default:
            seq.interpreted(what)
            seq.seen["Ctrl-C raised in a callable"] += 1
            return True
        raise Finding(f"{what}: {error!r} (main thread: {on_main}, callable {call and call.op['callable']}, fired "
                      f"{call and call.fired})")
    if isinstance(error, CallableError):
        if call is not None and call.fired and call.op["callable"] == "raise":
            seq.seen["the callable's error"] += 1
            return True
        raise Finding(f"{what}: the callable's error {error!r} without a raise")
    if call is not None and call.fired and call.op["callable"] == "raise" and error is None:
        raise Finding(f"{what}: the callable raised, the call returned")
    return False


def run_op(seq, op, thread, on_main):
    ob, p = seq.ob, seq.p
    what = f"{op}"
    seq.note(what)
    kind = op["op"]
    if kind == "sigint":
        if not on_main:
            seq.send_sigint()
            return
        # On the main thread between calls: the interpreter must see it.
        before = seq.handled
        seq.send_sigint()
        deadline = time.monotonic() + TIMEOUT / 2
        while seq.handled == before and time.monotonic() < deadline:
            time.sleep(0.001)
        if seq.handled == before:
            raise Finding("a Ctrl-C sent between calls on the main thread did not reach the interpreter")
        return
    if kind == "config":
        ob.Config.compute_max_thread_count = op["threads"]
        return
    if kind == "fsa":
        fsa = seq.fsa
        if fsa.count() != seq.fsa_count:
            raise Finding(f"FSArray count {fsa.count()} != {seq.fsa_count}")
        i = op["probe"] % seq.fsa_count
        state = fsa[i]
        if fsa.find(state) != i or state.n != fsa.n or state.m != fsa.m:
            raise Finding(f"FSArray[{i}] = {state} found at {fsa.find(state)}")
        if seq.fsa_count < 500 and len(list(fsa)) != seq.fsa_count:
            raise Finding("FSArray iterates over another count")
        return
    if kind == "flip":
        function = seq.function
        function *= -1.0
        return
    if kind == "shift":
        function = seq.function
        function += seq.unit
        return
    if kind == "count_dict":
        try:
            counts = ob.BSCount(seq.count_source)
        except RuntimeError as e:
            if str(e) != "dictionary changed size during iteration" or p["meddle"] != "containers":
                raise Finding(f"{what}: {e!r}") from None
            seq.seen["a change of the dict read refused"] += 1
            return
        index = seq.container_index
        wrong = [(k, v) for k, v in counts.items() if v < 10**6 or v % 10**6 != index[k]]
        if wrong:
            raise Finding(f"{what}: counts {wrong[:3]} were never in the dict")
        return
    if kind == "samples_list":
        samples = ob.BSSamples(seq.list_source)
        if len(samples) > len(seq.container_states) or any(s.m != 11 or s.n != 7 for s in samples):
            raise Finding(f"{what}: {len(samples)} samples read, not all from the list")
        return
    if kind == "sv_samples":
        vector = ob.StateVector(ob.FockState([1, 0, 1])) + ob.StateVector(ob.FockState([0, 1, 1]))
        try:
            samples = vector.samples(20000)
        except KeyboardInterrupt as e:
            outcome_of(seq, None, on_main, e, what)
            return
        if len(samples) != 20000 or any(s.n != 2 for s in samples[::97]):
            raise Finding(f"{what}: {len(samples)} samples")
        return
    if kind == "function_copy":
        seq.check_function(seq.ob.FSFunction(seq.function), "a copy of the shared function")
        return
    if kind == "permanent":
        a, exact, ryser_loss, absolute, rational = permanent_case(op)
        function = getattr(ob, f"permanent_{op['kind']}")
        try:
            value = function(a, op["ptype"])
        except KeyboardInterrupt as e:
            outcome_of(seq, None, on_main, e, what)
            return
        if op["kind"] != "in" and op["ptype"] == "":
            # The default's promise: within 10 2^-53 perm|A| of the exact value.
            got = complex(value)
            error = abs(complex(float(Fraction(got.real) - rational[0]), float(Fraction(got.imag) - rational[1])))
            if error > 10 * 2.0 ** -53 * absolute * (1 + 1e-9):
                raise Finding(f"{what}: {value} is {error} from {exact}, beyond the default's promise")
            return
        tolerance = 0 if op["kind"] == "in" else 1e-5 * max(1.0, abs(exact))
        if op["ptype"] == "ryser":
            tolerance = max(tolerance, ryser_loss)
        if abs(value - exact) > tolerance:
            raise Finding(f"{what}: {value} != {exact}")
        return
    if kind == "estimate":
        n = op["n"]
        rng = np.random.default_rng(op["seed"])
        scale = rng.uniform(0.8, 1.2, n) * np.exp(1j * rng.uniform(0, 6.3, n))
        a = np.zeros((n, n), dtype=complex)
        a[rng.permutation(n), np.arange(n)] = scale
        try:
            value, _ = ob.estimate_permanent_cx(a, op["iterations"])
        except KeyboardInterrupt as e:
            outcome_of(seq, None, on_main, e, what)
            return
        exact = np.prod(scale)
        if abs(value - exact) > 1e-9 * max(1.0, abs(exact)):
            raise Finding(f"{what}: estimate {value} of a scaled permutation, whose permanent is {exact}")
        return
    objects = seq.of(op, thread)
    if kind in ("strong_set", "sample_set"):
        tracker, apply = ((objects["strong"], seq.apply_strong) if kind == "strong_set"
                          else (objects["sampling"], seq.apply_sampling))
        try:
            tracker.set(op["attr"], op["value"], lambda: apply(objects, op["attr"], op["value"]))
        except KeyboardInterrupt as e:
            outcome_of(seq, None, on_main, e, what)
        return
    if kind == "clifford":
        tracker = objects["sampling"]
        begun = tracker.begin()
        sent, unaccounted = seq.sent, seq.unaccounted()
        try:
            samples = objects["sampler"].samples(op["count"])
        except KeyboardInterrupt as e:
            outcome_of(seq, None, on_main, e, what)
            return
        candidates = tracker.candidates(begun)
        candidates.pop("heralds")
        # On the main thread a Ctrl-C cuts the draw short, and what was drawn is the answer.
        short = (on_main and p["sigint"] == "default" and len(samples) < op["count"]
                 and (seq.sent > sent or unaccounted > 0))
        if short:
            seq.consume(what)
            seq.seen["Ctrl-C cut a main-thread draw short"] += 1
        # A sampling simulator's run leaves its input on the sampler.
        inputs = [s for s in p["sampling_inputs"]]
        seq.check_samples(samples, inputs, candidates, None if short else op["count"], what, heralds_apply=False)
        return
    if kind == "strong":
        sim, tracker = objects["sim"], objects["strong"]
        call = Call(seq, objects, op, thread, [
            ("StrongSimulator", lambda: setattr(sim, "heralds", {})),
            ("StrongSimulator", lambda: sim.heralds),
            (p["backend"], lambda: objects["backend"].set_unitary(p["unitaries"][0])),
        ])
        call.name, call.key = "StrongSimulator.probs_svd", (objects["name"], "strong")
        call.busy_setter = lambda: tracker.set("heralds", 1, lambda: seq.apply_strong(objects, "heralds", 1))
        svd = seq.svd(op["input"])
        begun = tracker.begin()
        out, error = None, None
        with call:
            try:
                out = {tuple(list(s)): q for s, q in sim.probs_svd(svd).items()}
            except (KeyboardInterrupt, CallableError, RuntimeError) as e:
                error = e
        candidates = tracker.candidates(begun)
        call.end()
        if isinstance(error, RuntimeError) and re.match(REENTRANT.format(r"\w+", r"[\w.]+"), str(error)):
            raise error  # judged with the others (run_thread)
        if outcome_of(seq, call, on_main, error, what):
            return
        seq.check_strong(out, error, op["input"], candidates, what)
        return
    if kind == "sample":
        ssim, tracker = objects["ssim"], objects["sampling"]
        state = p["sampling_inputs"][op["input"]]
        call = Call(seq, objects, op, thread, [
            ("Clifford2017", lambda: objects["sampler"].samples(2)),
            ("Clifford2017", lambda: objects["sampler"].set_unitary(p["sampling_unitaries"][0])),
            ("SamplingSimulator", lambda: setattr(ssim, "heralds", {})),
        ])
        call.name, call.key = "SamplingSimulator.samples", (objects["name"], "sampling")
        call.busy_setter = lambda: tracker.set("unitary", 1, lambda: seq.apply_sampling(objects, "unitary", 1))
        svd = ob.SVDistribution({ob.StateVector(ob.FockState(list(state))): 1.0})
        begun = tracker.begin()
        samples, error = None, None
        sent, unaccounted = seq.sent, seq.unaccounted()
        with call:
            try:
                samples = ssim.samples(svd, op["count"], None)
            except (KeyboardInterrupt, CallableError) as e:
                error = e
        candidates = tracker.candidates(begun)
        call.end()
        if outcome_of(seq, call, on_main, error, what):
            return
        if len(samples) > op["count"]:
            raise Finding(f"{what}: {len(samples)} samples")
        # Cut short by its own cancel, or on the main thread by a Ctrl-C, whose part is returned.
        short = call.fired and op["callable"] == "cancel"
        if (not short and on_main and p["sigint"] == "default" and len(samples) < op["count"]
                and not p["sampling_heralds"][begun[0]["heralds"]]):
            short = seq.sent > sent or unaccounted > 0
            if short:
                seq.consume(what)
                seq.seen["Ctrl-C cut a main-thread sampling short"] += 1
        elif short:
            cut = len(samples) < op["count"]
            seq.seen["cancel cut a sampling short" if cut else "cancel after the last sample"] += 1
        candidates.pop("input")
        seq.check_samples(samples, [state], candidates, None if short else op["count"], what)
        return
    raise AssertionError(kind)


@contextlib.contextmanager
def exposed(counting):
    """Inside the main thread's loop, which the sequence's handler shields: the interpreter's
    default handler again for the operation alone."""
    if not counting:
        yield
        return
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, COUNTING_HANDLER[0])


def run_thread(seq, ops, thread, on_main, problems, start):
    # Under the default handler, the main thread's loop runs with the sequence's handler counting
    # Ctrl-C, and each operation with the default one: raised between two operations (where the
    # loop jumps back), a KeyboardInterrupt would escape the loop's own bookkeeping. No Ctrl-C is
    # sent before the threads start.
    counting = on_main and seq.p["sigint"] == "default" and COUNTING_HANDLER[0] is not None
    if counting:
        count_ctrl_c(seq, COUNTING_HANDLER[0])
    with shielded():
        start.wait()
    for op in ops:
        begun = time.monotonic()
        try:
            with exposed(counting):
                run_op(seq, op, thread, on_main)
        except KeyboardInterrupt as e:
            # With the default handler, a Ctrl-C may come anywhere in the main thread's code.
            if not (on_main and seq.p["sigint"] == "default") or str(e) not in ("", INTERRUPTED, CANCELLED):
                problems.append(f"thread {thread}: {e!r}\n" + "".join(traceback.format_exception(e))[-1500:])
                return
            (seq.interpreted if str(e) == "" else seq.consume)(f"{op}")
        except RuntimeError as e:
            if not re.match(REENTRANT.format(r"\w+", r"[\w.]+"), str(e)):
                problems.append(f"thread {thread}: {e!r}\n" + "".join(traceback.format_exception(e))[-1500:])
                return
            # Judged once every call has ended (judge_refusals).
            seq.refusals.append((threading.get_ident(), on_main, key_of(op, thread), begun, time.monotonic(), str(e),
                                 seq.sent))
        except BaseException as e:  # noqa: B036 -- every error of an operation is a finding
            problems.append(f"thread {thread}: {e!r}\n" + "".join(traceback.format_exception(e))[-1500:])
            return
        finally:
            if on_main:
                seq.main_spans.append((begun, time.monotonic(), op["op"], key_of(op, thread)))


# The objects an operation holds, by the group of the long calls that hold them too; the function
# and the FSArray are the sequence's alone.
FAMILY = {"strong": "strong", "strong_set": "strong", "sample": "sampling", "sample_set": "sampling",
          "clifford": "sampling", "flip": "function", "shift": "function", "function_copy": "function",
          "fsa": "fsa"}

# The calls an operation of the main thread makes on those objects, as a refusal names them while
# a handler runs inside one.
IN_PROGRESS = {"strong": r"StrongSimulator\.probs_svd", "sample": r"SamplingSimulator\.samples",
               "clifford": r"Clifford2017\.samples",
               "strong_set": r"(\w+\.set_unitary|StrongSimulator\.(heralds|postselect|set_detectors))=?",
               "sample_set": r"(Clifford2017\.set_unitary|SamplingSimulator\.heralds)=?",
               "flip": r"FSFunction\.__imul__", "shift": r"FSFunction\.__iadd__",
               "function_copy": r"FSFunction\.__init__", "fsa": r"FSArray\.\w+"}


def key_of(op, thread):
    if op["op"] not in FAMILY:
        return None
    return ("shared" if op.get("where", "shared") == "shared" else f"private {thread}", FAMILY[op["op"]])


def judge_refusals(seq):
    """A refused operation must have met a call of another thread on its objects, in progress
    meanwhile and running its callable, which the refusal names; or a call of the main thread on
    them, in progress meanwhile, which the refusal names, once a handler could run inside it. That
    is from the moment a Ctrl-C was sent or the timer armed, not from the handler's first statement:
    the interpreter can let other threads run as it enters the handler, the call's objects refused
    to them already."""
    for ident, on_main, key, begun, ended, message, sent in seq.refusals:
        # A Ctrl-C can end a main-thread call at its callable's first instruction, after the
        # other thread was refused and before the callable counted its run.
        if key is not None and any(call.key == key and call.ident != ident and call.begun <= ended
               and (call.calls > 0 or (call.on_main and (call.sent_at_end is None or call.sent_at_end > sent)))
               and (call.ended is None or call.ended >= begun)
               and re.match(REENTRANT.format(r"\w+", re.escape(call.name)), message) for call in seq.held):
            seq.seen["refused while another thread's callable ran"] += 1
        elif not on_main and (sent > 0 or (seq.armed is not None and seq.armed <= ended)) and any(
                span_key == key and span_begun <= ended and span_ended >= begun
                and re.match(REENTRANT.format(r"\w+", IN_PROGRESS[kind]), message)
                for span_begun, span_ended, kind, span_key in seq.main_spans):
            seq.seen["refused while a handler ran"] += 1
        else:
            raise Finding(f"{message}: refused on {key}, which no call running its callable or a handler held")


def check_usable(seq, objects):
    """After the sequence, one call on each object with no other thread: exactly the model's answer."""
    ob, p = seq.ob, seq.p
    if seq.stray:
        raise Finding("; ".join(dict.fromkeys(seq.stray)))
    strong = objects["strong"].begin()[0]
    out, error = None, None
    with Call(seq, objects, {"callable": "none", "fire": 0}, "check", []):
        try:
            out = {tuple(list(s)): q for s, q in objects["sim"].probs_svd(seq.svd(0)).items()}
        except RuntimeError as e:
            error = e
    seq.check_strong(out, error, 0, {k: [v] for k, v in strong.items()},
                     f"the {objects['name']} strong simulator afterwards")
    sampling = objects["sampling"].begin()[0]
    state = p["sampling_inputs"][2]
    with Call(seq, objects, {"callable": "none", "fire": 0}, "check", []):
        samples = objects["ssim"].samples(ob.SVDistribution({ob.StateVector(ob.FockState(list(state))): 1.0}), 30,
                                          None)
    seq.check_samples(samples, [state], {"unitary": [sampling["unitary"]], "heralds": [sampling["heralds"]]}, 30,
                      f"the {objects['name']} sampling simulator afterwards")
    objects["sampler"].set_input_state(ob.FockState(list(state)))
    samples = objects["sampler"].samples(10)
    seq.check_samples(samples, [state], {"unitary": [sampling["unitary"]]}, 10,
                      f"the {objects['name']} sampler afterwards", heralds_apply=False)


def count_ctrl_c(seq, handler):
    """Installs the sequence's own handler on the main thread, counting a KeyboardInterrupt the
    default one raises meanwhile."""
    while True:
        try:
            signal.signal(signal.SIGINT, handler)
            return
        except KeyboardInterrupt:
            seq.interpreted("while the sequence's handler was installed")


def run_sequence(seed, index):
    """Runs sequence seed:index in this process; raises Finding with what went wrong."""
    import orbandile as ob
    p = plan(seed, index)
    ob.set_seed((seed * 7919 + index) % 2**32)  # fuzz.sh's base seeds run past 32 bits
    seq = Sequence(p)

    def handler(*_):
        seq.handled += 1  # runs on the main thread only

    alarm_running = [False]

    def alarm(*_):
        # Inside a call on the shared function, the change is refused; elsewhere it is a shift.
        # Not from inside itself, which its own shift's polls would run without end.
        if alarm_running[0]:
            return
        alarm_running[0] = True
        begun = time.monotonic()
        try:
            if p["meddle"] is not None:
                seq.meddle(p["meddle"])
            if p["alarm"] is None:
                return
            if p["alarm"] == "sleep":
                time.sleep(0.001)
                return
            function = seq.function
            function += seq.unit
        except RuntimeError as e:
            if re.match(REENTRANT.format("FSFunction", r"FSFunction\.\w+"), str(e)):
                seq.seen["the timer's handler refused the function in use"] += 1
            else:
                seq.alarm_problems.append(f"the timer's handler: {e!r}")
        finally:
            alarm_running[0] = False
            # A handler its shift's polls run leaves that shift in progress.
            if p["alarm"] == "change":
                seq.main_spans.append((begun, time.monotonic(), "shift", key_of({"op": "shift"}, 0)))

    def stop_alarm():
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_IGN)

    if ImportsWhileArmed not in sys.meta_path:
        sys.meta_path.insert(0, ImportsWhileArmed)
    ImportsWhileArmed.loaded.clear()
    ImportsWhileArmed.armed = True
    previous = signal.signal(signal.SIGINT, handler if p["sigint"] == "handler" else signal.default_int_handler)
    previous_alarm = signal.getsignal(signal.SIGALRM)
    COUNTING_HANDLER[0] = handler
    saved = ob.Config.compute_max_thread_count
    threads = []
    try:
        start = threading.Barrier(len(p["threads"]))
        problems = []
        threads = [threading.Thread(target=run_thread, args=(seq, ops, t, False, problems, start),
                                    name=f"T{t}", daemon=True) for t, ops in enumerate(p["threads"]) if t]
        if p["alarm"] is not None or p["meddle"] is not None:
            signal.signal(signal.SIGALRM, alarm)
            seq.armed = time.monotonic()
            # Stretched as the code is: a handler that outlasts the period leaves the main thread
            # nothing but handlers, and sanitized, hashing the states it puts in the containers
            # takes longer than 3 ms.
            period = 0.003 * SLOW
            signal.setitimer(signal.ITIMER_REAL, period, period)
        for t in threads:
            t.start()
        run_thread(seq, p["threads"][0], 0, True, problems, start)
        # The other threads may still send Ctrl-C: from here on the sequence's handler counts them
        # (an interrupted join would take a running thread for ended).
        count_ctrl_c(seq, handler)
        for t in threads:
            t.join(TIMEOUT)
            if t.is_alive():
                problems.append(f"{t.name} did not finish")
        for t in seq.timers:
            t.join(TIMEOUT)
        stop_alarm()
        problems += seq.alarm_problems
        if problems:
            raise Finding("\n".join(problems))
        judge_refusals(seq)
        seq.check_function(seq.function, "the shared function")
        ob.Config.compute_max_thread_count = saved
        for objects in [seq.shared, *seq.private.values()]:
            check_usable(seq, objects)
        # The last word: a Ctrl-C between calls is the interpreter's.
        run_op(seq, {"op": "sigint"}, 0, True)
        if seq.handled + seq.consumed > seq.sent:
            raise Finding(f"{seq.handled + seq.consumed} Ctrl-C taken for {seq.sent} sent")
    except Finding as e:
        raise Finding(f"{e}\nCtrl-C: {seq.sent} sent, {seq.handled} to the interpreter, {seq.consumed} to calls\n"
                      "log:\n" + "\n".join(seq.log[-40:])) from None
    finally:
        # A sequence that failed midway may still have threads sending Ctrl-C: they must not
        # reach the next sequence.
        count_ctrl_c(seq, handler)
        stop_alarm()
        for t in [*threads, *seq.timers]:
            if t.ident is not None:  # a Ctrl-C may have come before a start
                t.join(TIMEOUT)
        ob.Config.compute_max_thread_count = saved
        signal.signal(signal.SIGINT, previous)
        signal.signal(signal.SIGALRM, previous_alarm)
        COUNTING_HANDLER[0] = None
        ImportsWhileArmed.armed = False
    if ImportsWhileArmed.loaded:
        raise Finding(f"imported while signals could come: {ImportsWhileArmed.loaded} (import them at the top of "
                      "concurrency_stress.py)")
    seq.seen["Ctrl-C reached the interpreter"] += seq.handled
    return {"sigints": seq.sent, "threads": len(p["threads"]), "ops": sum(map(len, p["threads"])),
            "seen": dict(seq.seen)}


# ---------------------------------------------------------------------------------------------
# Workers


def worker(seed, start, stop, fd):
    """Runs sequences start..stop-1, one JSON line per event on fd."""
    import faulthandler
    out = os.fdopen(fd, "w", buffering=1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # logging writes to stdout
    # Between sequences no Ctrl-C is sent; one that comes all the same must not end the worker.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for index in range(start, stop):
        out.write(json.dumps({"i": index, "begin": True}) + "\n")
        # A hang leaves every thread's stack on stderr before the parent kills the worker.
        faulthandler.dump_traceback_later(TIMEOUT * 0.9, exit=True)
        try:
            summary = run_sequence(seed, index)
            out.write(json.dumps({"i": index, "end": "ok", **summary}) + "\n")
        except Finding as e:
            out.write(json.dumps({"i": index, "end": "finding", "what": str(e)}) + "\n")
        except BaseException as e:  # noqa: B036 -- a fault of the harness or an unexpected error
            out.write(json.dumps({"i": index, "end": "finding",
                                  "what": "".join(traceback.format_exception(e))[-3000:]}) + "\n")
        faulthandler.cancel_dump_traceback_later()
    out.write(json.dumps({"done": True}) + "\n")
    out.close()


def campaign(seed, count, jobs=1):
    """Runs sequences seed:0 .. seed:count-1 in worker subprocesses; returns (ran, findings, SIGINTs
    sent, how many calls ended each notable way),
    findings as "seed:index: what" texts. A crash or a hang ends a worker: the next starts after it."""
    findings, ran, sigints, seen = [], 0, 0, collections.Counter()
    lock = threading.Lock()

    def run_range(start, stop):
        nonlocal ran, sigints
        while start < stop:
            read, write = os.pipe()
            process = subprocess.Popen(
                python_command(f"import sys; sys.path.insert(0, {HERE!r}); import concurrency_stress as c; "
                               f"c.worker({seed}, {start}, {stop}, {write})"),
                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                start_new_session=True)  # its SIGINTs stay its own
            os.close(write)
            stderr = []
            reader = threading.Thread(target=lambda: stderr.append(process.stderr.read()), daemon=True)
            reader.start()
            events = os.fdopen(read)
            current, timed_out = None, [False]

            def watchdog():
                timed_out[0] = True
                process.kill()

            timer = None
            for line in events:
                event = json.loads(line)
                if timer:
                    timer.cancel()
                if "begin" in event:
                    current = event["i"]
                    timer = threading.Timer(TIMEOUT * 1.2, watchdog)
                    timer.start()
                elif "end" in event:
                    with lock:
                        ran += 1
                        sigints += event.get("sigints", 0)
                        seen.update(event.get("seen", {}))
                        if event["end"] != "ok":
                            findings.append(f"{seed}:{event['i']}: {event['what']}")
                    current = None
            if timer:
                timer.cancel()
            process.wait()
            reader.join()
            events.close()
            if current is None:
                break
            with lock:
                ran += 1
                how = "hang" if timed_out[0] else f"exit status {process.returncode}"
                findings.append(f"{seed}:{current}: {how}\n{''.join(stderr)[-4000:]}")
            start = current + 1

    bounds = [count * k // jobs for k in range(jobs + 1)]
    workers = [threading.Thread(target=run_range, args=(bounds[k], bounds[k + 1])) for k in range(jobs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return ran, findings, sigints, seen


if __name__ == "__main__":
    seed, index = map(int, sys.argv[1].split(":"))
    print(run_sequence(seed, index))
