"""Every thread draws a random stream of its own, and set_seed reproduces the calling thread's."""
import collections
import threading

import numpy as np
import pytest

import orbandile as ob
from orbandile import Clifford2017, FockState, SamplingSimulator, Source, StateVector
from haar import haar_unitary

U = haar_unitary(6, 45)
INPUT = FockState([1, 1, 1, 0, 0, 0])


def clifford(count):
    s = Clifford2017()
    s.set_unitary(U)
    s.set_input_state(INPUT)
    return [str(x) for x in s.samples(count)]


def state_vector(count):
    return [str(x) for x in (StateVector([1, 0]) + StateVector([0, 1])).samples(count)]


def source_sampler(count):
    sampler = Source(0.9, 0.03, 0.8).create_sampler(FockState([1, 0, 1]), 1)
    return [str(x) for x in sampler.generate_samples(count)]


def sampling_simulator(count):
    c = Clifford2017()
    c.set_unitary(U)
    return [str(x) for x in SamplingSimulator(c).samples(Source(0.9, 0.03, 0.8), INPUT, count, None)]


def gurvits(count):
    return ob.estimate_permanent_cx(U, count)


DRAWS = [clifford, state_vector, source_sampler, sampling_simulator]


def on_fresh_threads(draw, threads):
    """draw() on each of `threads` new threads, started together; their results in order."""
    results, errors = [None] * threads, []

    def body(i):
        try:
            results[i] = draw()
        except BaseException as e:
            errors.append(e)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    assert not any(w.is_alive() for w in workers) and not errors, errors
    return results


@pytest.mark.parametrize("draw", DRAWS)
def test_fresh_threads_draw_lists_of_their_own(restore_config, draw):
    restore_config.compute_max_thread_count = 1
    drawn = on_fresh_threads(lambda: draw(200), 4)
    assert len(set(map(tuple, drawn))) == 4


def test_pooled_samples_of_fresh_threads_follow_the_exact_distribution(restore_config):
    restore_config.compute_max_thread_count = 1
    slos = ob.SLOS()
    slos.set_unitary(U)
    slos.set_input_state(INPUT)
    exact = {str(s): p for s, p in slos.distribution().items()}
    states = sorted(exact)
    p = np.array([exact[s] for s in states])
    threads, per_thread = 8, 25_000
    n = threads * per_thread
    # The 99.5th percentile of the distance of honest multinomial frequencies of that size.
    simulated = np.random.default_rng(45).multinomial(n, p / p.sum(), size=4000)
    bound = np.quantile(0.5 * np.abs(simulated / n - p).sum(axis=1), 0.995)
    # An honest round exceeds the bound once in 200: three rounds in a row, once in eight million.
    distances = []
    for _ in range(3):
        pooled = collections.Counter(s for drawn in on_fresh_threads(lambda: clifford(per_thread), threads)
                                     for s in drawn)
        assert sum(pooled.values()) == n and set(pooled) <= set(exact)
        distances.append(0.5 * sum(abs(pooled[s] / n - exact[s]) for s in states))
        if distances[-1] < bound:
            break
    assert distances[-1] < bound, (distances, bound)


def test_a_fresh_thread_draws_anew_in_every_run(run_python):
    code = """
        import signal, threading
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import orbandile as ob
        ob.Config.compute_max_thread_count = 1

        def draw():
            c = ob.Clifford2017()
            c.set_unitary(np.kron(np.eye(2), [[1, 1], [1, -1]]) / np.sqrt(2))
            c.set_input_state(ob.FockState([1, 0, 1, 0]))
            print([str(s) for s in c.samples(64)])
            print([str(s) for s in (ob.StateVector([1, 0]) + ob.StateVector([0, 1])).samples(64)])

        t = threading.Thread(target=draw)
        t.start()
        t.join()
    """
    runs = [run_python(code) for _ in range(2)]
    assert [r.returncode for r in runs] == [0, 0], [r.stderr for r in runs]
    first, second = (r.stdout.splitlines() for r in runs)
    assert len(first) == len(second) == 2
    assert first[0] != second[0] and first[1] != second[1]


@pytest.mark.parametrize("draw, compute_threads", [(d, 1) for d in DRAWS] + [(gurvits, 1), (gurvits, 3)],
                         ids=[d.__name__ for d in DRAWS] + ["gurvits", "gurvits-3-threads"])
def test_threads_seeded_alike_draw_alike(restore_config, draw, compute_threads):
    restore_config.compute_max_thread_count = compute_threads

    def seeded():
        ob.set_seed(42)
        first = draw(200)
        ob.set_seed(42)
        return first, draw(200)

    drawn = on_fresh_threads(seeded, 2) + [seeded()]
    assert all(again == first for first, again in drawn)
    assert drawn[0] == drawn[1] == drawn[2]
