import collections
import copy
import itertools
import math
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

import orbandile as ob
from orbandile import (Clifford2017, FockState, NoisyFockState, PostSelect, SamplingSimulator,
                       Source, StateVector, SVDistribution)
from interrupt import new_threads, printed, run_and_interrupt

SPLITTER = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def simulator(u):
    c = Clifford2017()
    c.set_unitary(u)
    return SamplingSimulator(c)


def svd(entries):
    return SVDistribution({StateVector(s): p for s, p in entries.items()})


def test_a_new_simulator_reads_its_initial_values():
    s = simulator(np.eye(2))
    assert (s.keep_heralds, s.differentiate_perf, s.min_photons_filter) == (True, False, 0)
    assert s.heralds == {} and s.progress_callback is None and s.callback_interval == 1.0
    assert s.get_physical_perf() == 1.0 and s.get_logical_perf() == 1.0
    with pytest.raises(TypeError):
        SamplingSimulator(None)


def test_heralds_are_a_sorted_copy_and_bad_ones_change_nothing():
    s = simulator(np.eye(2))
    s.heralds = {3: 1, 0: 2}
    h = s.heralds
    assert list(h.items()) == [(0, 2), (3, 1)]
    h[1] = 1
    assert s.heralds == {0: 2, 3: 1}
    for bad in ({0: 256}, {-1: 0}, {0: 1.0}, {256: 1}):
        with pytest.raises(TypeError):
            s.heralds = bad
    assert s.heralds == {0: 2, 3: 1}
    s.heralds = {0: 0, 255: 255}


class Mode:
    """A mode number that Python tells apart from the int of the same value."""

    def __init__(self, mode):
        self.mode = mode

    def __index__(self):
        return self.mode


@pytest.mark.parametrize("make", [lambda: simulator(np.eye(2)),
                                  lambda: ob.StrongSimulator(ob.SLOS())], ids=["sampling", "strong"])
def test_a_herald_mapping_naming_one_mode_twice_is_refused(make):
    s = make()
    s.heralds = {Mode(3): 1}
    assert s.heralds == {3: 1}
    for twice in ({Mode(0): 1, 0: 2}, {Mode(1): 0, Mode(1): 0},
                  types.MappingProxyType({2: 1, Mode(2): 1})):
        with pytest.raises(ValueError, match=r"^Herald mode \d is given more than once$"):
            s.heralds = twice
    assert s.heralds == {3: 1}
    with pytest.raises(TypeError):
        s.heralds = {0: 256}
    assert s.heralds == {3: 1}


def test_postselect_is_the_simulators_own_and_refuses_none():
    s = simulator(np.eye(2))
    with pytest.raises(TypeError):
        s.postselect = None
    given = PostSelect("[0] == 1")
    s.postselect = given
    given.shift_modes(1)
    assert s.postselect == PostSelect("[0] == 1")
    own = s.postselect
    own.shift_modes(1)
    assert s.postselect == PostSelect("[1] == 1")
    s.postselect = PostSelect()
    assert s.postselect == PostSelect()


@pytest.mark.parametrize("seconds, read", [(0.0015, 0.001), (2, 2.0), (0.0009, 0.0), (0, 0.0)])
def test_the_interval_is_kept_in_whole_milliseconds(seconds, read):
    s = simulator(np.eye(2))
    s.callback_interval = seconds
    assert s.callback_interval == read


def test_the_shot_limit_is_required_but_may_be_none():
    s = simulator(np.eye(2))
    d = svd({FockState([1, 0]): 1.0})
    with pytest.raises(TypeError):
        s.samples(d, 5)
    assert len(s.samples(d, 5, None)) == 5
    assert len(s.samples(d, -5, None)) == 0
    assert isinstance(s.samples(d, 3, 2), ob.BSSamples)


def test_detectors_come_from_serialized_strings_and_are_counted_by_samples():
    s = simulator(np.eye(3))
    s.set_detectors(["", b""])
    with pytest.raises(ValueError, match=r"^State length \(3\) and detector count \(2\) do not match$"):
        s.samples(svd({FockState([1, 0, 0]): 1.0}), 5, None)
    with pytest.raises(ValueError, match=r"^State length \(3\) and detector count \(2\) do not match$"):
        s.samples(Source(0.9), FockState([1, 0, 0]), 5, None)
    with pytest.raises(RuntimeError, match="^Could not parse serialized content$"):
        s.set_detectors(["", b"\xff", ""])
    with pytest.raises(TypeError):
        s.set_detectors(b"")
    s.set_detectors(("", "", ""))
    assert len(s.samples(svd({FockState([1, 0, 0]): 1.0}), 5, None)) == 5
    s.set_detectors([])
    assert len(s.samples(svd({FockState([1, 0, 0]): 1.0}), 5, None)) == 5


@pytest.mark.parametrize("state, message", [
    (StateVector(FockState([1, 0])) + StateVector(FockState([0, 1])),
     "^Noisy sampling does not support superposed states, got "),
    (StateVector(ob.AnnotatedFockState("|{a:1},0>")), "^AnnotatedFockStates can't be simulated$"),
])
def test_inputs_that_cannot_be_sampled_are_refused(state, message):
    s = simulator(np.eye(2))
    with pytest.raises(ValueError, match=message):
        s.samples(SVDistribution({state: 1.0}), 5, None)


def test_the_simulator_shares_its_sampler_and_deep_copies_do_not():
    c = Clifford2017()
    c.set_unitary(np.eye(2))
    s = SamplingSimulator(c)
    s.heralds = {1: 0}
    shallow, deep = copy.copy(s), copy.deepcopy(s)
    d = svd({FockState([1, 0]): 1.0})
    # A swap set on the shared sampler sends the photon onto the herald mode.
    c.set_unitary(np.array([[0, 1], [1, 0]]))
    assert len(s.samples(d, 10, 20)) == 0 and len(shallow.samples(d, 10, 20)) == 0
    assert [str(x) for x in deep.samples(d, 3, None)] == ["|1,0>"] * 3
    assert deep.heralds == {1: 0}


def test_a_failing_progress_callable_raises_its_own_error():
    s = simulator(np.eye(3))
    s.postselect = PostSelect("[0] < 3")
    s.callback_interval = 0.001

    def callback(progress, message):
        if progress > 0:
            raise ValueError("stop here")
        return False

    s.progress_callback = callback
    with pytest.raises(ValueError, match="stop here"):
        s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 500_000_000, None)


# The sampler is the caller's: a run left the simulator's callable on it, called by its next
# draws after the simulator's own was removed.
def test_a_run_leaves_no_callable_on_the_sampler():
    c = Clifford2017()
    c.set_unitary(np.eye(2))
    s = SamplingSimulator(c)
    calls = []
    s.progress_callback = lambda p, m: calls.append(p) and False
    s.samples(svd({FockState([1, 0]): 1.0}), 10, None)
    assert calls
    s.progress_callback = None
    calls.clear()
    assert len(c.samples(10)) == 10 and calls == []


# A raising callable stops every path, the perfect one as the noisy ones, within a poll, not once
# every requested sample is drawn (seconds here).
@pytest.mark.parametrize("postselect, source", [(None, False), ("[0] < 30", False), ("[0] < 30", True)],
                         ids=["perfect", "noisy", "source"])
def test_a_raising_callable_stops_every_path_within_a_poll(restore_config, postselect, source):
    ob.Config.compute_max_thread_count = 2
    c = Clifford2017()
    c.set_unitary(np.linalg.qr(np.random.default_rng(3).normal(size=(16, 16)) + 0j)[0])
    s = SamplingSimulator(c)
    if postselect:
        s.postselect = PostSelect(postselect)
    s.callback_interval = 0.001
    calls = []

    def callback(progress, message):
        calls.append(progress)
        if len(calls) == 2:
            raise ValueError("stop here")
        return False

    s.progress_callback = callback
    state = FockState([1] * 8 + [0] * 8)
    start = time.monotonic()
    with pytest.raises(ValueError, match="stop here"):
        if source:
            s.samples(Source(0.999), state, 20_000_000, None)
        else:
            s.samples(svd({state: 1.0}), 20_000_000, None)
    assert time.monotonic() - start < 3 and len(calls) == 2


def test_a_cancelling_callable_returns_what_is_done_and_the_next_run_starts_afresh():
    s = simulator(np.eye(3))
    s.postselect = PostSelect("[0] < 3")
    s.callback_interval = 0.001
    calls = []
    s.progress_callback = lambda p, m: calls.append(p) or len(calls) == 2
    first = s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 500_000_000, None)
    assert len(first) < 500_000_000 and calls[-1] == 1.0
    s.progress_callback = None
    assert len(s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 50, None)) == 50
    assert s.progress_callback is None


# Five sample slots are claimed at once by the tasks, which then draw shot after shot that the
# post-selection refuses. Reports that end with the last claim never run the callable again, and
# the run goes on for hours; a first report that waits makes that every run.
REFUSED_FOR_EVER = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, orbandile as ob
c = ob.Clifford2017(); c.set_unitary(np.eye(2)); s = ob.SamplingSimulator(c)
s.postselect = ob.PostSelect("[0] > 5")
svd = ob.SVDistribution({ob.FockState([1, 1]): 0.5, ob.FockState([2, 0]): 0.5})
for first_wait in [0] * 16 + [0.1] * 4:
    n = [0]
    def cb(p, m):
        n[0] += 1
        if n[0] == 1: time.sleep(first_wait)
        if n[0] >= 2: raise ValueError("enough")
        return False
    s.progress_callback = cb; s.callback_interval = 0.01
    try:
        s.samples(svd, 5, None)
        print("returned", flush=True)
    except ValueError as e:
        print(e, flush=True)
"""


def test_reports_go_on_until_the_last_task_ends():
    run = subprocess.run([sys.executable, "-c", REFUSED_FOR_EVER], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["enough"] * 20


# Clifford2017's reports: the one sample of the run is claimed at once and takes the better part
# of a second; the callable must still see it under way, and can stop it.
def test_the_callable_can_stop_the_last_sample_of_a_perfect_run(restore_config):
    ob.Config.compute_max_thread_count = 2
    q, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(52, 52)) + 0j)
    c = Clifford2017()
    c.set_unitary(q)
    s = SamplingSimulator(c)
    calls = []

    def callback(progress, message):
        calls.append(progress)
        if len(calls) == 1:
            time.sleep(0.1)
        return len(calls) == 2

    s.progress_callback = callback
    s.callback_interval = 0.001
    assert len(s.samples(svd({FockState([1] * 26 + [0] * 26): 1.0}), 1, None)) == 0
    assert calls == [0.0, 0.0, 1.0]


# With a callable the samples are kept too: the Ctrl-C the run answered must not be raised again by
# the closing (1.0) report, inside the callable. The Ctrl-C comes once the run is under way (its
# first report, or its tasks started): sent after a delay, it can land in the set-up on a loaded
# machine, before the callable has anything to watch. The callable, print, is C code: one of
# Python code would have the Ctrl-C raised inside it, as its own error, when it landed there.
@pytest.mark.parametrize("watcher", [None, "functools.partial(print, 'report', flush=True)"],
                         ids=["no_callable", "callable"])
@pytest.mark.parametrize("setup, call", [
    ("", "s.samples(d, 10**8, None)"),
    ("s.postselect = ob.PostSelect('[0] < 30')", "s.samples(d, 10**8, None)"),
    ("s.postselect = ob.PostSelect('[0] < 30')", "s.samples(ob.Source(0.99), state, 10**8, None)"),
], ids=["perfect", "noisy", "source"])
def test_ctrl_c_returns_what_is_done_on_every_path_and_not_the_next_run(setup, call, watcher):
    # 20 photons keep every task inside a sub-permanent most of the time.
    lines = run_and_interrupt(f"""
        import functools, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np, orbandile as ob
        q, _ = np.linalg.qr(np.random.default_rng(0).normal(size=(40, 40)) + 0j)
        c = ob.Clifford2017()
        c.set_unitary(q)
        s = ob.SamplingSimulator(c)
        s.progress_callback = {watcher}
        s.callback_interval = 0.1
        {setup}
        state = ob.FockState([1] * 20 + [0] * 20)
        d = ob.SVDistribution({{ob.StateVector(state): 1.0}})
        print("ready", *thread_ids(), flush=True)
        try:
            print("returned", len({call}), flush=True)
        except KeyboardInterrupt as e:
            print("interrupted:", e, flush=True)
        c.set_unitary(np.eye(40))
        print(len({call.replace("10**8", "3")}), flush=True)
    """, under_way=new_threads if watcher is None else printed("report "))
    reports = list(itertools.takewhile(lambda line: line.startswith("report "), lines))
    answer, *after = lines[len(reports):]
    assert answer.startswith("returned ") and int(answer.split()[1]) < 10**8, lines
    # The callable watched the run, and was not told it had finished.
    assert bool(reports) == (watcher is not None), lines
    assert "1.0" not in [report.split()[1] for report in reports], lines
    assert [line for line in after if not line.startswith("report ")] == ["3"], lines


CHANGES = [
    lambda s, c: setattr(s, "heralds", {2: 0}),
    lambda s, c: setattr(s, "heralds", {}),
    lambda s, c: setattr(s, "keep_heralds", True),
    lambda s, c: s.postselect.merge(PostSelect("[1] == 1")),
    lambda s, c: setattr(s, "postselect", PostSelect("[0] == 0")),
    lambda s, c: setattr(s, "min_photons_filter", 3),
    lambda s, c: s.set_detectors(["", "", ""]),
    lambda s, c: c.set_unitary(np.eye(2)),
    lambda s, c: setattr(s, "progress_callback", None),
]


def started_with(s):
    s.heralds = {2: 0}
    s.keep_heralds = False
    s.postselect = PostSelect("[0] == 1")
    s.callback_interval = 0.001


# A run keeps the settings it started with: its callable cannot change the simulator or its
# sampler (RuntimeError, and the run goes on); changed afterwards, they are the next run's.
def test_the_callable_cannot_change_the_run_and_later_changes_apply_to_the_next_run(restore_config):
    ob.Config.compute_max_thread_count = 3
    c = Clifford2017()
    c.set_unitary(np.eye(3))
    s = SamplingSimulator(c)
    started_with(s)
    errors = []

    def callback(progress, message):
        for change in CHANGES:
            try:
                change(s, c)
                errors.append(None)
            except RuntimeError as e:
                errors.append(str(e))
        return False

    s.progress_callback = callback
    samples = s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 100_000, None)
    assert len(samples) == 100_000 and {str(x)[:2] for x in samples} == {"|1"}
    assert all(x.m == 2 for x in samples) and len(errors) >= 2 * len(CHANGES)
    in_progress = "{} is in progress".format("SamplingSimulator.samples")
    assert set(errors) == {f"reentrant call inside SamplingSimulator: {in_progress}",
                           f"reentrant call inside Clifford2017: {in_progress}"}
    assert s.progress_callback is not None and s.heralds == {2: 0}
    for change in CHANGES:
        change(s, c)
    assert s.progress_callback is None and s.heralds == {}
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 10, None)


def test_settings_changed_by_another_thread_apply_to_the_next_run(restore_config):
    ob.Config.compute_max_thread_count = 3
    c = Clifford2017()
    c.set_unitary(np.eye(3))
    s = SamplingSimulator(c)
    started_with(s)
    done, errors = threading.Event(), set()

    def meddle():
        while not done.is_set():
            try:
                s.heralds = {2: 0}
                s.postselect.merge(PostSelect("[1] < 3"))
                s.postselect = PostSelect("[0] == 1")
                s.progress_callback = None
                s.progress_callback = lambda p, m: time.sleep(0.0005) or False
            except RuntimeError as e:
                errors.add(str(e))  # while the run runs its callable

    s.progress_callback = lambda p, m: time.sleep(0.0005) or False
    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        samples = s.samples(Source(0.9, 0.03, 0.8), FockState([1, 1, 0]), 200_000, None)
    finally:
        done.set()
        meddler.join()
    assert len(samples) == 200_000 and all(x.m == 2 and str(x)[:2] == "|1" for x in samples)
    assert errors <= {"reentrant call inside SamplingSimulator: SamplingSimulator.samples is in progress"}


def test_a_stored_callable_reads_back_as_a_new_callable():
    s = simulator(np.eye(2))
    f = lambda p, m: p > 0.25  # noqa: E731
    s.progress_callback = f
    g = s.progress_callback
    assert g is not f and g(0.5, "x") is True and g(0.1, "x") is False


# Two distinguishable photons on a balanced splitter leave one per mode half of the time; the
# herald on mode 1 keeps only the outputs with exactly one photon there.
def test_noisy_heralded_samples_follow_the_exact_probabilities(restore_config):
    ob.Config.compute_max_thread_count = 2
    s = simulator(SPLITTER)
    s.heralds = {1: 1}
    s.differentiate_perf = True
    d = SVDistribution({StateVector(NoisyFockState("|{0},{1}>")): 1.0})
    samples = s.samples(d, 4000, None)
    assert len(samples) == 4000 and all(str(x) == "|1,1>" for x in samples)
    # Outputs |2,0>, |1,1>, |0,2> with 1/4, 1/2, 1/4: the herald accepts one half.
    assert s.get_physical_perf() == 1.0
    assert abs(s.get_logical_perf() - 0.5) < 6 * math.sqrt(0.25 / 8000)
    s.keep_heralds = False
    counts = collections.Counter(str(x) for x in s.samples(d, 100, None))
    assert counts == {"|1>": 100}


def test_noisy_heralded_post_selected_samples_follow_the_strong_simulator(restore_config):
    rng = np.random.default_rng(11)
    q, r = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    u = q * (np.diag(r) / abs(np.diag(r)))
    source, expected = Source(0.9, 0.03, 0.8), FockState([1, 1, 1, 0])

    def configured(sim):
        sim.heralds = {3: 0}
        sim.postselect = PostSelect("[0] < 2")
        sim.keep_heralds = False
        sim.min_photons_filter = 1
        return sim

    backend = ob.SLOS_V3()
    backend.set_unitary(u)
    strong = configured(ob.StrongSimulator(backend))
    exact = {str(s): p for s, p in strong.probs_svd(source, expected).items()}
    sampling = configured(simulator(u))
    ob.Config.compute_max_thread_count = 1
    ob.set_seed(5)
    n = 200_000
    counts = collections.Counter(str(s) for s in sampling.samples(source, expected, n, None))
    assert sum(counts.values()) == n and set(counts) <= set(exact)
    for state, p in exact.items():
        assert abs(counts[state] / n - p) <= 6 * math.sqrt(p * (1 - p) / n) + 1e-12, state
    assert sum(abs(counts[s] / n - p) for s, p in exact.items()) / 2 < 0.01
    assert sampling.get_physical_perf() == pytest.approx(strong.get_physical_perf(), abs=1e-9)
    assert sampling.get_logical_perf() == pytest.approx(strong.get_logical_perf(), abs=5e-3)
