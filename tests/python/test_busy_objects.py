"""Objects in use by a long call, by the rule of Python's buffered files: another thread that calls
one waits until the call ends (with the interpreter lock released), unless the call runs Python
code meanwhile (its progress callable), and the call's own thread re-entering it from a progress
callable gets RuntimeError; either refusal leaves the run unharmed. A simulator's back-end or
sampler is in use with it."""
import json
import os
import textwrap
import threading
import time

import numpy as np
import pytest

import orbandile as ob
from haar import haar_unitary
from interrupt import run_and_interrupt

HERE = os.path.dirname(os.path.abspath(__file__))
BACKENDS = ["SLOS", "SLOS_V2", "SLOS_V3", "SLAP"]


def reentrant(obj, call):
    return f"reentrant call inside {obj}: {call} is in progress"


# The callable of a perfect run drew from the simulator's own sampler while the run's tasks used
# its runners: heap corruption (free(): corrupted unsorted chunks, a segfault), or a wrong draw.
@pytest.mark.parametrize("meddle", ["c.samples(20)", "c.sample()", "c.set_unitary(q12)",
                                    "c.set_input_state(ob.FockState([1] * 12))"])
def test_a_callable_using_the_runs_sampler_is_refused_and_the_run_goes_on(run_python, meddle):
    result = run_python(f"""
        import json, sys
        sys.path.insert(0, {HERE!r})
        import orbandile as ob
        from haar import haar_unitary
        q12 = haar_unitary(12, 1)
        c = ob.Clifford2017(); c.set_unitary(q12)
        s = ob.SamplingSimulator(c); s.callback_interval = 0.001
        errors, k = set(), [0]
        def cb(p, m):
            k[0] += 1
            ob.Config.compute_max_thread_count = 1 + k[0] % 3
            try:
                {meddle}
            except RuntimeError as e:
                errors.add(str(e))
            return False
        s.progress_callback = cb
        state = ob.FockState([1] * 6 + [0] * 6)
        out = s.samples(ob.SVDistribution({{ob.StateVector(state): 1.0}}), 200_000, None)
        print(json.dumps([len(out), sorted({{x.n for x in out}}), sorted(errors), k[0] > 2]))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    count, photons, errors, polled = json.loads(result.stdout)
    assert (count, photons, polled) == (200_000, [6], True)
    assert errors == [reentrant("Clifford2017", "SamplingSimulator.samples")]


# The callable of a strong simulation changed what the run reads: heap-use-after-free and
# heap-buffer-overflow under the address sanitizer on every back-end, wrong distributions or
# IndexError in the release build; reading the callable back and clearing it freed the closure
# that was running.
MEDDLING = {
    "heralds": ("StrongSimulator", "sim.heralds = {9: 0}"),
    "heralds read": ("StrongSimulator", "sim.heralds"),
    "detectors": ("StrongSimulator", "sim.set_detectors([''] * 2)"),
    "postselect": ("StrongSimulator", "sim.postselect = ob.PostSelect('[0] == 2')"),
    "postselect alias": ("StrongSimulator", "sim.postselect.merge(ob.PostSelect('[1] == 0'))"),
    "vector cache": ("StrongSimulator", "sim.use_vector_cache = not sim.use_vector_cache"),
    "callable": ("StrongSimulator", "f = sim.progress_callback; sim.progress_callback = f; "
                                    "sim.progress_callback = None"),
    "unitary": ("{backend}", "b.set_unitary(haar_unitary(4, 9))"),
    "input": ("{backend}", "b.set_input_state(ob.FockState([1, 0, 0, 0, 0, 0]))"),
    "backend query": ("{backend}", "b.all_probabilities()"),
    "other simulator": ("{backend}", "ob.StrongSimulator(b).probs_svd(src, ob.FockState([1] * 6))"),
}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_strong_simulation_keeps_what_it_reads_from_its_callable(run_python, backend):
    result = run_python(f"""
        import json, sys
        sys.path.insert(0, {HERE!r})
        import orbandile as ob
        from haar import haar_unitary
        b = ob.{backend}(); b.set_unitary(haar_unitary(6, 3))
        sim = ob.StrongSimulator(b); sim.callback_interval = 0
        sim.heralds = {{5: 0}}
        src, state = ob.Source(0.9, 0.05, 0.8, 0.1), ob.FockState([1, 1, 1, 0, 0, 0])
        reference = dict(sim.probs_svd(src, state))
        report = {{}}
        for name, code in {json.dumps({k: v[1] for k, v in MEDDLING.items()})}.items():
            errors = set()
            def cb(p, m):
                try:
                    exec(code)
                except RuntimeError as e:
                    errors.add(str(e))
                return False
            sim.progress_callback = cb
            out = dict(sim.probs_svd(src, state))
            same = out.keys() == reference.keys() and all(abs(out[k] - reference[k]) < 1e-12 for k in out)
            report[name] = [same, sorted(errors), sim.heralds == {{5: 0}}]
        print(json.dumps(report))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    report = json.loads(result.stdout)
    for name, (obj, _) in MEDDLING.items():
        expected = [reentrant(obj.format(backend=backend), "StrongSimulator.probs_svd")]
        assert report[name] == [True, expected, True], name


def noisy_run(sim):
    return sim.probs_svd(ob.Source(0.9, 0.05, 0.8, 0.1), ob.FockState([1, 1, 1, 0]))


def sampling(sim, count=20_000):
    return sim.samples(ob.SVDistribution({ob.StateVector(ob.FockState([1, 1, 0, 0])): 1.0}), count, None)


def strong_setup():
    b = ob.SLOS()
    b.set_unitary(haar_unitary(4, 2))
    return ob.StrongSimulator(b), b


def identity_simulator():
    b = ob.SLOS()
    b.set_unitary(np.eye(4))
    return ob.StrongSimulator(b)


def sampling_setup():
    c = ob.Clifford2017()
    c.set_unitary(haar_unitary(4, 2))
    return ob.SamplingSimulator(c), c


# The runs whose callable is tried below: a strong simulation, and both threaded sampling paths
# (perfect through the sampler, noisy through the simulator's own tasks). Each sets `sim`, the
# object it holds besides (`b` or `c`), and `run()`, whose answer is a dict of numbers.
RUNS = {
    "strong": """
        b = ob.SLOS(); b.set_unitary(haar_unitary(4, 2)); b.set_input_state(ob.FockState([1, 1, 0, 0]))
        sim = ob.StrongSimulator(b); sim.callback_interval = 0
        run = lambda: {str(s): p for s, p in sim.probs_svd(ob.Source(0.9, 0.05, 0.8, 0.1),
                                                         ob.FockState([1, 1, 1, 0])).items()}
    """,
    "perfect sampling": """
        c = ob.Clifford2017(); c.set_unitary(haar_unitary(4, 2))
        sim = ob.SamplingSimulator(c); sim.callback_interval = 0.001
        svd = ob.SVDistribution({ob.StateVector(ob.FockState([1, 1, 0, 0])): 1.0})
        run = lambda: {n: len(sim.samples(svd, n, None)) for n in [20_000]}
    """,
    "noisy sampling": """
        c = ob.Clifford2017(); c.set_unitary(haar_unitary(4, 2))
        sim = ob.SamplingSimulator(c); sim.callback_interval = 0.001
        svd = ob.SVDistribution({ob.StateVector(ob.FockState([1, 1, 0, 0])): 0.5,
                                 ob.StateVector(ob.FockState([1, 0, 1, 0])): 0.5})
        run = lambda: {n: len(sim.samples(svd, n, None)) for n in [20_000]}
    """,
}

# (run, what another thread does to it, the class the refusal names)
TOUCHES = {
    "simulator read": ("strong", "sim.callback_interval", "StrongSimulator"),
    "simulator setter": ("strong", "sim.heralds = {3: 0}", "StrongSimulator"),
    "back-end mask": ("strong", "b.set_mask(None)", "SLOS"),
    "back-end query": ("strong", "b.all_probabilities()", "SLOS"),
    "another run": ("strong", "run()", "StrongSimulator"),
    "sampler draw": ("perfect sampling", "c.samples(3)", "Clifford2017"),
    "sampler setter": ("perfect sampling", "c.set_unitary(np.eye(4))", "Clifford2017"),
    "sampling setter": ("noisy sampling", "sim.min_photons_filter = 2", "SamplingSimulator"),
    "another sampling": ("noisy sampling", "run()", "SamplingSimulator"),
}


# The run's callable starts a thread that touches the run's objects and joins it: waiting for the
# run, whose thread runs Python code, would be a deadlock. The thread is refused at once and the
# run goes on unharmed; a fresh interpreter, so that a hang fails by its timeout.
@pytest.mark.parametrize("name", TOUCHES)
def test_another_thread_is_refused_while_the_run_runs_its_callable(run_python, name):
    kind, touch, refused_by = TOUCHES[name]
    result = run_python(textwrap.dedent(f"""
        import json, sys, threading
        sys.path.insert(0, {HERE!r})
        import numpy as np
        import orbandile as ob
        from haar import haar_unitary
    """) + textwrap.dedent(RUNS[kind]) + textwrap.dedent(f"""
        expected = run()
        errors = []
        def other():
            try:
                {touch}
            except RuntimeError as e:
                errors.append(str(e))
        def callback(p, m):
            if not errors:
                thread = threading.Thread(target=other)
                thread.start()
                thread.join()
            return False
        sim.progress_callback = callback
        out = run()
        print(json.dumps([out.keys() == expected.keys() and all(abs(out[k] - expected[k]) < 1e-12 for k in out),
                          errors]))
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    call = "StrongSimulator.probs_svd" if kind == "strong" else "SamplingSimulator.samples"
    assert json.loads(result.stdout) == [True, [reentrant(refused_by, call)]]


# What holds an object below: a setter of its simulator, which runs no callable, dropping the last
# reference to the callable it replaces, whose finaliser lets other threads run meanwhile.
def held_by_a_setter(sim):
    """Starts a thread whose setter holds `sim` (and its back-end or sampler) until the returned
    event is set."""
    inside, release = threading.Event(), threading.Event()

    class Blocking:
        def __del__(self):
            inside.set()
            release.wait(60)

    sim.progress_callback = lambda p, m, kept=Blocking(): False
    thread = threading.Thread(target=setattr, args=(sim, "progress_callback", None))
    thread.start()
    inside.wait(60)
    return thread, release


# (set-up, what another thread does meanwhile, what it changed afterwards)
OTHER_THREAD = {
    "simulator setter": (strong_setup, lambda sim, b: setattr(sim, "heralds", {3: 0}),
                         lambda sim, b: sim.heralds == {3: 0}),
    "back-end": (strong_setup, lambda sim, b: b.set_unitary(np.eye(4)),
                 lambda sim, b: dict(noisy_run(sim)) == pytest.approx(dict(noisy_run(identity_simulator())))),
    "simulator run": (strong_setup, lambda sim, b: noisy_run(sim), lambda sim, b: True),
    "sampler": (sampling_setup, lambda sim, c: c.set_unitary(np.eye(4)),
                lambda sim, c: {str(x) for x in sampling(sim, 5)} == {"|1,1,0,0>"}),
    "sampler draw": (sampling_setup, lambda sim, c: c.samples(3), lambda sim, c: True),
    "sampling setter": (sampling_setup, lambda sim, c: setattr(sim, "min_photons_filter", 2),
                        lambda sim, c: sim.min_photons_filter == 2),
}


# A call whose holder runs no callable nor handler is waited for, with the interpreter lock
# released, and runs once the holder's call has ended.
@pytest.mark.parametrize("name", OTHER_THREAD)
def test_another_thread_waits_for_a_call_running_no_callable(name):
    setup, meddle, changed = OTHER_THREAD[name]
    sim, held = setup()
    holder, release = held_by_a_setter(sim)
    errors = []

    def other():
        try:
            meddle(sim, held)
        except RuntimeError as e:
            errors.append(str(e))

    thread = threading.Thread(target=other)
    thread.start()
    # Left time to reach the object, the other thread must still be waiting: the holder has not
    # let go, whatever the machine's speed.
    thread.join(0.2)
    waiting = thread.is_alive()
    release.set()
    holder.join(30)
    thread.join(30)
    assert waiting and not thread.is_alive() and errors == []
    assert changed(sim, held)


# What each finaliser calls on the other simulator's objects, and the name the refusal gives it (a
# setter is named as its property).
WAITING_CALLS = {
    "method": (lambda sim, backend: backend.set_unitary(haar_unitary(4, 2)), "SLOS.set_unitary"),
    "setter": (lambda sim, backend: setattr(sim, "postselect", ob.PostSelect("[0] == 0")),
               "StrongSimulator.postselect"),
}


# Each setter holds its simulator while the finaliser it runs calls the other's: the second wait
# would close a cycle, and is refused.
@pytest.mark.parametrize("waiting", sorted(WAITING_CALLS))
def test_two_calls_waiting_for_each_other_are_refused_not_deadlocked(waiting):
    (sim_a, b_a), (sim_b, b_b) = strong_setup(), strong_setup()
    a_inside, b_inside, errors = threading.Event(), threading.Event(), []
    meddle, name = WAITING_CALLS[waiting]

    def meddling(inside, other_inside, other_sim, other_backend):
        class Meddling:
            def __del__(self):
                inside.set()
                other_inside.wait(10)
                time.sleep(0.1)
                try:
                    meddle(other_sim, other_backend)
                except RuntimeError as e:
                    errors.append(str(e))
        return lambda p, m, kept=Meddling(): False

    sim_a.progress_callback = meddling(a_inside, b_inside, sim_b, b_b)
    sim_b.progress_callback = meddling(b_inside, a_inside, sim_a, b_a)
    thread = threading.Thread(target=setattr, args=(sim_b, "progress_callback", None))
    thread.start()
    sim_a.progress_callback = None
    thread.join(30)
    assert not thread.is_alive()
    assert errors == [f"{name} would wait forever for an object in use by a thread that waits for this one"]


# Two runs calling each other's objects from their callables: each is refused rather than waited
# for (the other runs Python code), so neither deadlocks.
def test_two_runs_calling_each_other_from_their_callables_are_refused():
    (sim_a, b_a), (sim_b, b_b) = strong_setup(), strong_setup()
    a_started, b_started, errors = threading.Event(), threading.Event(), []

    def calling(started, other_started, other_backend):
        def callback(p, m):
            if not started.is_set():
                started.set()
                other_started.wait(10)
                try:
                    other_backend.set_unitary(haar_unitary(4, 2))
                except RuntimeError as e:
                    errors.append(str(e))
            return False
        return callback

    sim_a.callback_interval = sim_b.callback_interval = 0
    sim_a.progress_callback = calling(a_started, b_started, b_b)
    sim_b.progress_callback = calling(b_started, a_started, b_a)
    thread = threading.Thread(target=noisy_run, args=(sim_b,))
    thread.start()
    noisy_run(sim_a)
    thread.join(30)
    assert not thread.is_alive()
    assert errors and set(errors) == {reentrant("SLOS", "StrongSimulator.probs_svd")}, errors


class Yielding:
    """A progress callable whose finaliser lets other threads run: the setter that drops it holds
    its simulator meanwhile."""

    def __call__(self, p, m):
        return False

    def __del__(self):
        time.sleep(0.0005)


# A thread that waited and has just taken the objects no longer waits for the previous holder,
# even before it has the interpreter lock back: that holder's next call must see no cycle.
@pytest.mark.parametrize("threads", [2, 3])
def test_threads_taking_turns_on_one_object_never_see_a_cycle(threads):
    sim, c = sampling_setup()
    errors = []

    def turns(k):
        try:
            for _ in range(300):
                if k == 2:
                    c.samples(3)
                else:
                    sim.progress_callback = Yielding()
        except RuntimeError as e:
            errors.append(str(e))

    workers = [threading.Thread(target=turns, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    assert errors == []


# A thread handed the back-end it waited for no longer waits for the thread that freed it, even
# before it wakes: that thread, now holding nothing, must not be refused its next call on the
# simulator the woken thread holds.
def test_the_thread_that_freed_an_object_is_not_refused_by_the_one_it_handed_it_to():
    sim_a, _ = strong_setup()
    sim_x, b_x = strong_setup()
    b_x.set_input_state(ob.FockState([1, 1, 0, 0]))
    errors, drawn, stop = [], [0], threading.Event()

    class Drawing(Yielding):
        """Dropped by a setter of sim_a, which holds it meanwhile: draws from X's back-end."""

        def __del__(self):
            try:
                b_x.all_probabilities()
                drawn[0] += 1
            except RuntimeError as e:
                errors.append(str(e))

    def turns_of_x():
        while not stop.is_set():
            try:
                sim_x.progress_callback = Yielding()
                sim_a.get_physical_perf()
            except RuntimeError as e:
                errors.append(str(e))

    thread = threading.Thread(target=turns_of_x)
    thread.start()
    deadline = time.monotonic() + 3
    try:
        while time.monotonic() < deadline and drawn[0] < 3000 and len(errors) < 10:
            sim_a.progress_callback = Drawing()
    finally:
        stop.set()
        thread.join(30)
    assert not thread.is_alive()
    assert errors == [] and drawn[0] > 100


# A strong simulator `sim` and its back-end `b`, held by a setter on another thread until `release`
# is set (held_by_a_setter).
HELD = f"""
import os, sys, threading, time
sys.path.insert(0, {HERE!r})
import orbandile as ob
from haar import haar_unitary
b = ob.SLOS(); b.set_unitary(haar_unitary(4, 2))
sim = ob.StrongSimulator(b)
release, inside = threading.Event(), threading.Event()
class Blocking:
    def __del__(self):
        inside.set()
        release.wait()
sim.progress_callback = lambda p, m, kept=Blocking(): False
thread = threading.Thread(target=setattr, args=(sim, "progress_callback", None))
thread.start()
inside.wait()
"""


def test_ctrl_c_ends_a_wait_on_the_main_thread():
    lines = run_and_interrupt(HELD + textwrap.dedent("""
        print("ready", flush=True)
        try:
            b.set_unitary(haar_unitary(4, 3))
            print("not interrupted", flush=True)
        except KeyboardInterrupt as e:
            print("interrupted", *e.args, flush=True)
        release.set()
        thread.join()
        b.set_unitary(haar_unitary(4, 3))
        print("after", flush=True)
    """), delay=0.3)
    # As any other call answers Ctrl-C.
    assert lines == ["interrupted Process interrupted by user.", "after"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_does_not_wait_for_the_parents_other_threads(run_python):
    result = run_python(HELD + textwrap.dedent("""
        pid = os.fork()
        if pid == 0:
            sim.heralds = {3: 0}
            b.set_unitary(haar_unitary(4, 3))
            os._exit(0 if sim.heralds == {3: 0} else 1)
        _, status = os.waitpid(pid, 0)
        release.set()
        thread.join()
        print(os.waitstatus_to_exitcode(status))
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["0"]


def test_a_sampler_shared_by_two_threads_still_repeats_its_seeded_samples(run_python):
    # Before, the other thread drew with the run's own runner, which corrupted its state.
    result = run_python(f"""
        import sys, threading, time
        sys.path.insert(0, {HERE!r})
        import orbandile as ob
        from haar import haar_unitary
        ob.Config.compute_max_thread_count = 1  # one runner: its draws depend on the seed alone

        def fresh():
            c = ob.Clifford2017()
            c.set_unitary(haar_unitary(8, 4))
            c.set_input_state(ob.FockState([1, 1, 1, 1, 0, 0, 0, 0]))
            return c

        shared = fresh()
        sim = ob.SamplingSimulator(shared)
        sim.callback_interval = 0
        sim.progress_callback = lambda p, m: time.sleep(0.001) and False
        svd = ob.SVDistribution({{ob.StateVector(ob.FockState([1, 1, 1, 1, 0, 0, 0, 0])): 1.0}})
        stop, errors = threading.Event(), set()

        def other():
            while not stop.is_set():
                try:
                    shared.samples(20)
                except RuntimeError as e:
                    errors.add(str(e))  # while the run runs its callable

        thread = threading.Thread(target=other)
        thread.start()
        # Many short runs: the fault shows in about one process in three.
        for _ in range(100):
            sim.samples(svd, 2000, None)
        stop.set()
        thread.join()
        ob.set_seed(3)
        drawn = [str(s) for s in shared.samples(200)]
        ob.set_seed(3)
        print(drawn == [str(s) for s in fresh().samples(200)], errors <= {{
            "reentrant call inside Clifford2017: SamplingSimulator.samples is in progress"}})
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "True"]
