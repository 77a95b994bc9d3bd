import os
import textwrap
import threading
import time

import numpy as np
import pytest

import orbandile as ob
from numpy_layouts import misaligned
from haar import beam_splitter_block
from interrupt import run_and_interrupt

M = [[1, 2], [3, 4]]


def brute_force(a):
    from itertools import permutations
    n = len(a)
    return sum(np.prod([a[i][p[i]] for i in range(n)]) for p in permutations(range(n)))


def test_small_matrix_through_each_exact_function():
    result = ob.permanent_in(np.array(M, dtype=np.int64))
    assert result == 10 and type(result) is int
    result = ob.permanent_fl(np.array(M, dtype=np.float64))
    assert result == 10.0 and type(result) is float
    result = ob.permanent_cx(np.array(M, dtype=np.complex128))
    assert result == 10 + 0j and type(result) is complex


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("function, argument", [
    (ob.permanent_in, np.array(M, dtype=np.int32)),
    (ob.permanent_in, M),
    (ob.permanent_in, np.array(M, dtype=np.int64).T),
    (ob.permanent_in, read_only(np.array(M, dtype=np.int64))),
    (ob.permanent_in, np.arange(8, dtype=np.int64).reshape(4, 2)[::2]),
    (ob.permanent_fl, M),
    (ob.permanent_fl, np.array(M, dtype=np.int64)),
    (ob.permanent_fl, np.array(M, dtype=np.float32)),
    (ob.permanent_fl, np.array(M, dtype=float).T),
    (ob.permanent_cx, M),
    (ob.permanent_cx, np.array(M, dtype=float)),
    (ob.estimate_permanent_fl, M),
    (ob.estimate_permanent_cx, np.array(M, dtype=float)),
    (ob.sub_permanents_fl, [[1.0], [2.0]]),
    (ob.sub_permanents_fl, np.ones((6, 2))[::2]),
    # An aligned copy is made of a misaligned array only where it would be used in place.
    (ob.permanent_in, misaligned(np.array(M, dtype=np.int64), writeable=False)),
    (ob.permanent_in, misaligned(np.array(M, dtype=np.int32))),
    (ob.permanent_fl, misaligned(np.array(M, dtype=np.float32))),
    (ob.permanent_cx, misaligned(np.array(M, dtype=float))),
    (ob.permanent_fl, misaligned(np.ones((2, 2, 2)))),
    (ob.permanent_fl, np.array(1.0)),
    (ob.permanent_in, np.ones((1, 1, 1), dtype=np.int64)),
    (ob.estimate_permanent_cx, np.array(1j)),
    (ob.sub_permanents_fl, misaligned(np.float64(1))),
    (ob.sub_permanents_cx, np.array(1j)),
])
def test_matrices_are_used_in_place_or_refused(function, argument):
    with pytest.raises(TypeError):
        function(argument)


def test_read_only_arrays_are_fine_except_for_integers():
    a = read_only(np.array(M, dtype=float))
    assert ob.permanent_fl(a) == 10.0
    assert ob.sub_permanents_fl(read_only(np.ones((3, 2)))).tolist() == [2.0, 2.0, 2.0]


@pytest.mark.parametrize("function, matrix", [
    (ob.permanent_in, np.array(M, dtype=np.int64)),
    (ob.permanent_fl, np.array(M, dtype=float)),
    (ob.permanent_cx, np.array(M) * (1 + 2j)),
    # The estimate of a diagonal matrix is exact whatever the draws.
    (ob.estimate_permanent_fl, np.diag([1.0, 2.0, 3.0])),
    (ob.estimate_permanent_cx, np.diag([1j, 2, 3])),
    (ob.sub_permanents_fl, np.arange(6.0).reshape(3, 2)),
    (ob.sub_permanents_cx, np.arange(6.0).reshape(3, 2) * 1j),
])
def test_misaligned_matrices_are_read_from_an_aligned_copy(function, matrix):
    expected = function(matrix)
    for writeable in ([True] if function is ob.permanent_in else [True, False]):
        argument = misaligned(matrix, writeable)
        np.testing.assert_array_equal(function(argument), expected)
        np.testing.assert_array_equal(argument, matrix)
    for kind in (["glynn", "ryser"] if function in (ob.permanent_fl, ob.permanent_cx) else []):
        assert function(misaligned(matrix), kind) == expected


def test_one_dimensional_arrays_are_columns():
    assert ob.permanent_fl(np.array([3.0])) == 3.0
    assert ob.sub_permanents_fl(np.array([1.0, 2.0])).tolist() == [2.0, 1.0]


def test_sub_permanents_cx_converts_anything_numpy_can():
    assert ob.sub_permanents_cx([[1], [2]]).tolist() == [2 + 0j, 1 + 0j]
    strided = np.arange(12.0).reshape(6, 2)[::2]
    assert ob.sub_permanents_cx(strided).tolist() == [76 + 0j, 8 + 0j, 4 + 0j]
    with pytest.raises(TypeError):
        ob.sub_permanents_cx(np.ones((2, 2, 2)))


def test_sub_permanent_results_take_over_the_native_vector():
    result = ob.sub_permanents_fl(np.ones((3, 2)))
    assert result.shape == (3,) and result.dtype == np.float64
    assert type(result.base).__name__ == "PyCapsule"
    complex_result = ob.sub_permanents_cx(np.ones((4, 3), dtype=complex))
    assert complex_result.dtype == np.complex128
    assert complex_result.tolist() == [6] * 4


@pytest.mark.parametrize("function, dtype", [
    (ob.permanent_in, np.int64), (ob.permanent_fl, float), (ob.permanent_cx, complex),
    (ob.estimate_permanent_fl, float), (ob.estimate_permanent_cx, complex)])
def test_non_square_matrices(function, dtype):
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N,N\]$"):
        function(np.ones((2, 3), dtype=dtype))


@pytest.mark.parametrize("function, dtype", [(ob.sub_permanents_fl, float), (ob.sub_permanents_cx, complex)])
def test_sub_permanents_need_one_more_row_than_columns(function, dtype):
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N\+1,N\]$"):
        function(np.ones((3, 3), dtype=dtype))


def test_glynn_is_refused_for_integers():
    with pytest.raises(ValueError, match="^Cannot use Glynn for int$"):
        ob.permanent_in(np.array(M, dtype=np.int64), "glynn")


def test_orders_beyond_the_counters_are_value_errors():
    with pytest.raises(ValueError):
        ob.permanent_fl(np.zeros((64, 64)), ptype="ryser")
    with pytest.raises(ValueError):
        ob.sub_permanents_fl(np.zeros((65, 64)))


@pytest.mark.parametrize("function, dtype", [(ob.permanent_fl, float), (ob.permanent_cx, complex)])
@pytest.mark.parametrize("ptype, count, kind", [
    ("glynn", 4, "Glynn"), ("", 1, "Glynn"), ("", 2, "Glynn"), ("", 0, "Glynn"), ("ryser", 1, "Ryser")])
def test_every_kind_refuses_orders_no_counter_holds(run_python, function, dtype, ptype, count, kind):
    # In a subprocess: a walk of order 64 that no counter holds would run for ever.
    result = run_python(f"""
        import numpy as np, orbandile as ob
        ob.Config.compute_max_thread_count = {count}
        for n in (64, 65, 200):
            try:
                ob.{function.__name__}(np.ones((n, n), dtype={dtype.__name__}), {ptype!r})
            except ValueError as e:
                print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"Cannot compute the permanent of a {n}x{n} matrix with {kind}: the order must be below 64"
        for n in (64, 65, 200)]


@pytest.mark.parametrize("function, dtype", [(ob.permanent_fl, float), (ob.permanent_cx, complex)])
@pytest.mark.parametrize("count", [1, 4])
def test_long_permanents_run_in_bounded_memory(run_python, function, dtype, count):
    # Order 46 runs for centuries: a timer ends it once it is under way. One slot per chunk of the
    # sum took 21 GiB there, refused at once under the limit.
    result = run_python(f"""
        import resource, signal, numpy as np, orbandile as ob
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        ob.Config.compute_max_thread_count = {count}
        class Stop(Exception):
            pass
        def stop(*_):
            raise Stop
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            ob.{function.__name__}(np.full((46, 46), 0.5, dtype={dtype.__name__}))
        except Stop:
            print("stopped", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10)
    """)
    assert result.returncode == 0, result.stderr
    word, megabytes = result.stdout.split()
    assert word == "stopped" and int(megabytes) < 300, result.stdout


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_children_forked_beside_threaded_calls_start_threads_of_their_own(run_python):
    # glibc may free a stack's thread-local blocks twice in a child forked inside a thread start:
    # the child then aborts at its own first start. ORBANDILE_FORK_STRESS_COUNT forks, more for a
    # long run (a few in ten thousand aborted before the module kept forks out of its starts).
    count = int(os.environ.get("ORBANDILE_FORK_STRESS_COUNT", "200"))
    result = run_python(f"""
        import os, threading, numpy as np, orbandile as ob
        ob.Config.compute_max_thread_count = 8
        rng = np.random.default_rng(3)
        a = rng.normal(size=(20, 20)) + 1j * rng.normal(size=(20, 20))
        expected = ob.permanent_cx(a, "glynn")
        stop = threading.Event()
        def calls():
            while not stop.is_set():
                ob.permanent_cx(a, "glynn")
        thread = threading.Thread(target=calls)
        thread.start()
        statuses = {{}}
        for _ in range({count}):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if ob.permanent_cx(a, "glynn") == expected else 1)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            statuses[status] = statuses.get(status, 0) + 1
        stop.set()
        thread.join()
        print(statuses)
    """, timeout=max(60, count // 20))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == f"{{0: {count}}}"


@pytest.mark.parametrize("count", [0, 1, 2, 3, 5, 70, -1])
def test_integer_results_do_not_depend_on_the_thread_count(restore_config, count):
    a = np.random.default_rng(1).integers(-5, 6, size=(7, 7))
    restore_config.compute_max_thread_count = count
    assert ob.permanent_in(a) == ob.permanent_in(a, ptype="ryser") == round(brute_force(a.tolist()))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_thread_count_setting_is_a_maximum(restore_config):
    # 100000 threads take seconds to start and then fail with "Resource temporarily unavailable":
    # the calls must run on no more threads than the hardware has.
    restore_config.compute_max_thread_count = 100000
    hardware = os.cpu_count()
    before = len(os.listdir("/proc/self/task"))
    peak = [before]
    results = []
    worker = threading.Thread(target=lambda: results.extend([
        ob.permanent_fl(np.eye(24), "ryser"),
        ob.permanent_in(np.eye(24, dtype=np.int64)),
        ob.estimate_permanent_fl(np.eye(30), 300000)]))
    worker.start()
    while worker.is_alive():
        peak.append(len(os.listdir("/proc/self/task")))
    worker.join()
    assert results == [1.0, 1, (1.0, 0.0)]
    # The worker, the computation run aside while the worker checks for signals, its tasks.
    assert max(peak) <= before + 2 + hardware


def test_algorithms_agree():
    a = np.random.default_rng(2).normal(size=(9, 9))
    assert ob.permanent_fl(a, ptype="glynn") == pytest.approx(ob.permanent_fl(a, ptype="ryser"), rel=1e-12)
    c = a + 1j * np.random.default_rng(3).normal(size=(9, 9))
    assert ob.permanent_cx(M=c, ptype="glynn") == pytest.approx(ob.permanent_cx(c, "ryser"), rel=1e-12)


@pytest.mark.parametrize("function, dtype, expected", [
    (ob.permanent_in, np.int64, 1), (ob.permanent_fl, float, 1.0), (ob.permanent_cx, complex, 1 + 0j)])
@pytest.mark.parametrize("count", [1, 3, 0])
def test_empty_matrix_has_permanent_one(restore_config, function, dtype, expected, count):
    restore_config.compute_max_thread_count = count
    assert function(np.zeros((0, 0), dtype=dtype)) == expected
    assert ob.estimate_permanent_fl(np.zeros((0, 0)), 5) == (1.0, 0.0)
    assert ob.sub_permanents_cx(np.zeros((1, 0))).tolist() == [1 + 0j]


def test_estimate_arguments():
    result = ob.estimate_permanent_fl(np.ones((3, 3)))
    assert type(result) is tuple and [type(x) for x in result] == [float, float]
    estimate, width = ob.estimate_permanent_cx(M=np.eye(3, dtype=complex), n_iter=10, ptype="anything")
    assert (estimate, width) == (1 + 0j, 0.0)
    for bad in (-1, 2.0, 2**32):
        with pytest.raises(TypeError):
            ob.estimate_permanent_fl(np.ones((2, 2)), bad)
    with pytest.raises(ValueError):
        ob.estimate_permanent_fl(np.ones((2, 2)), 0)


def test_seeded_estimates_repeat(restore_config):
    a = np.random.default_rng(4).normal(size=(6, 6)) + 1j
    restore_config.compute_max_thread_count = 3
    ob.set_seed(7)
    first = ob.estimate_permanent_cx(a, 999)
    ob.set_seed(7)
    assert ob.estimate_permanent_cx(a, 999) == first


def test_docstrings():
    assert ob.permanent_in.__doc__.endswith("Permanent of a square integer matrix\n")
    assert ob.sub_permanents_fl.__doc__.endswith("Permanent of n+1 (n,n) float number sub-array\n")
    assert ob.sub_permanents_cx.__doc__.endswith("Permanent of n+1 (n,n) complex number sub-array\n")
    assert ".. note:: Permanent estimate on complex values is accurate for norm, but not for angles." \
        in ob.estimate_permanent_cx.__doc__


def test_permanent_docstrings_share_their_algorithm_paragraph():
    paragraphs = []
    for function, title, matrix in (
            (ob.permanent_fl, "Permanent of a square floating point matrix", "Square matrix of reals"),
            (ob.permanent_cx, "Permanent of a square complex matrix", "Square matrix of complex values")):
        body = function.__doc__[function.__doc__.index(title):]
        head = f"{title}\n\n:param M: {matrix}\n:param ptype: "
        assert body.startswith(head)
        paragraphs.append(body[len(head):])
    assert paragraphs[0] == paragraphs[1]
    lines = paragraphs[0].split("\n")
    assert lines[0] == 'Name of a permanent computation algorithm. Accepted values are ``"glynn"`` and ``"ryser"``.'
    end = lines.index(":return: The permanent value")
    assert end > 1 and all(line.startswith("    ") and line.strip() for line in lines[1:end])
    # pybind11 adds a newline after the docstring's own.
    assert lines[end + 1:] == [
        "", "See also orbandile.Config to control how many CPU threads you allow you program to use.", "", ""]
    text = " ".join(" ".join(lines[1:end]).split())
    for claim in ("By default, Glynn's formula runs on all the threads allowed",
                  "recomputed in extended precision where its terms cancel",
                  "within 10*cond*2^-53 relative, cond = perm(|M|) / |perm(M)|",
                  '``"glynn"`` runs the double-precision sum alone and skips that check',
                  "Any other text runs Ryser's formula",
                  "(1e-3 relative on a 24x24 constant matrix)",
                  "Every kind first scales the rows and columns by powers of two",
                  "inf or 0 only where the permanent itself is beyond a double's range"):
        assert claim in text


def test_other_threads_run_during_a_long_permanent(restore_config):
    restore_config.compute_max_thread_count = 1
    a = np.random.default_rng(5).normal(size=(26, 26))
    window = []

    def compute():
        start = time.perf_counter()
        ob.permanent_fl(a, "glynn")
        window.extend([start, time.perf_counter()])

    worker = threading.Thread(target=compute)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = window
    middle = [t for t in ticks if start + 0.25 * (end - start) < t < end - 0.25 * (end - start)]
    assert len(middle) > 100


def test_sigint_interrupts_sub_permanents():
    code = textwrap.dedent("""
        import numpy as np, orbandile as ob
        a = np.ones((31, 30), dtype=complex)
        print("ready", flush=True)
        try:
            ob.sub_permanents_cx(a)
            print("finished", flush=True)
        except KeyboardInterrupt as e:
            print("interrupted:", e, flush=True)
    """)
    assert run_and_interrupt(code, within=1.0) == ["interrupted: Process interrupted by user."]


# Accuracy of every exact kind against exact values and 40-digit references. The values do not
# depend on the thread count; Ryser runs on 8 threads to keep the largest orders quick.
def haar(n, seed, complex_entries):
    """A Haar-random unitary (or orthogonal) matrix in pure Python floats, the same everywhere:
    Gaussian columns orthonormalised twice by Gram-Schmidt."""
    import math
    import random
    rng = random.Random(seed)
    columns = []
    for _ in range(n):
        v = [complex(rng.gauss(0.0, 1.0), rng.gauss(0.0, 1.0)) if complex_entries
             else complex(rng.gauss(0.0, 1.0)) for _ in range(n)]
        for _ in range(2):
            for u in columns:
                dot = sum((x.conjugate() * y for x, y in zip(u, v)), 0j)
                v = [y - dot * x for x, y in zip(u, v)]
        norm = math.sqrt(sum(y.real * y.real + y.imag * y.imag for y in v))
        columns.append([y / norm for y in v])
    a = np.ascontiguousarray(np.array(columns).T)
    return a if complex_entries else a.real.copy()


# Permanents of haar(n, 1, complex_entries), by Glynn's formula in 60-digit decimal arithmetic.
HAAR_PERMANENTS = {
    (12, True): ("-4.337047631082962532261686222322300362017e-5", "-3.107961982322943478267044133963711000910e-5"),
    (12, False): ("2.626259964135364389611869380482937140296e-4", "0"),
    (16, True): ("-5.739793344407724602081729316441834102175e-6", "1.433537576508666968009000275060966670704e-5"),
    (16, False): ("1.004278858661375851559763562377339304481e-4", "0"),
    (20, True): ("-1.577734705032988397131678134349572668522e-6", "-8.817374567453856711128012500745381169621e-8"),
    (20, False): ("1.036982296952776911801551088253524803911e-5", "0"),
}

# Bounds on the relative error for haar(n, 1, complex_entries), a few times the errors measured.
HAAR_BOUNDS = {
    ("glynn", True): {12: 3e-13, 16: 3e-12, 20: 3e-12},
    ("glynn", False): {12: 2e-13, 16: 2e-13, 20: 1e-13},
    ("ryser", True): {12: 1e-11, 16: 2e-11, 20: 5e-11},
    ("ryser", False): {12: 5e-13, 16: 3e-13, 20: 5e-12},
}

# The permanent of the Sylvester-Hadamard matrix of order 16, by Ryser's formula in integers.
HADAMARD_16 = 50692096

# Relative errors of a Gray-code Ryser with one running sum in double on all-ones matrices of
# orders 15 ... 24 (exact below): Ryser may lose at most twice as much.
ONE_SUM_RYSER = [4.305e-10, 9.929e-10, 1.006e-08, 6.014e-09, 6.344e-08,
                 2.555e-07, 1.066e-06, 2.720e-06, 6.240e-06, 1.858e-05]


# Bounds at n = 22 for matrices whose terms cancel by many orders of magnitude, as bunched photons
# give: 10x (Glynn) and 2x (Ryser) the error of the same terms added exactly (BM_PermanentFloor).
# "rank-one": u_i v_j with u_i in {1, 1.25, 1.5, 1.75} and v_j in {1, 0.875, 0.75}, exact entries
# with permanent n! prod u prod v; "phase": all-ones times e^(i pi/7), permanent n! e^(i n pi/7).
EXACT_FAMILY_BOUNDS = {
    ("glynn", "rank-one"): 5e-13, ("glynn", "phase"): 3e-12,
    ("ryser", "rank-one"): 4e-7, ("ryser", "phase"): 1.1e-4,
}


def sylvester_hadamard(n):
    return np.array([[(-1) ** bin(i & j).count("1") for j in range(n)] for i in range(n)])


def accuracy_cases():
    cases = []
    for function in (ob.permanent_fl, ob.permanent_cx):
        for ptype in ("glynn", "ryser"):
            for n in (12, 16, 18, 19, 20, 22, 24):
                if ptype == "ryser":
                    bound = 0.0 if n < 15 else 2 * ONE_SUM_RYSER[n - 15]
                else:
                    bound = 0.0 if n < 15 else 3e-13
                cases.append((function, ptype, "ones", n, bound))
            family = "phase" if function is ob.permanent_cx else "rank-one"
            cases.append((function, ptype, family, 22, EXACT_FAMILY_BOUNDS[ptype, family]))
            cases.append((function, ptype, "hadamard", 16, 1e-15))
            complex_entries = function is ob.permanent_cx
            for n in (12, 16, 20):
                cases.append((function, ptype, "haar", n, HAAR_BOUNDS[ptype, complex_entries][n]))
    return cases


@pytest.mark.parametrize("function, ptype, family, n, bound", accuracy_cases(),
                         ids=lambda x: getattr(x, "__name__", str(x)))
def test_relative_error_within_bound(restore_config, function, ptype, family, n, bound):
    from decimal import Decimal
    from math import factorial
    restore_config.compute_max_thread_count = 8
    complex_entries = function is ob.permanent_cx
    if family == "ones":
        a, expected = np.ones((n, n)), (Decimal(factorial(n)), Decimal(0))
    elif family == "rank-one":
        u = np.array([1 + (i % 4) / 4 for i in range(n)])
        v = np.array([1 - (j % 3) / 8 for j in range(n)])
        a = np.outer(u, v)
        product = Decimal(factorial(n))
        for x in np.concatenate([u, v]):
            product *= Decimal(float(x))
        expected = (product, Decimal(0))
    elif family == "phase":
        import cmath
        from decimal import localcontext
        phase = cmath.exp(1j * cmath.pi / 7)
        a = np.full((n, n), phase)
        with localcontext() as context:
            context.prec = 60
            power = (Decimal(1), Decimal(0))
            re, im = Decimal(phase.real), Decimal(phase.imag)
            for _ in range(n):
                power = (power[0] * re - power[1] * im, power[0] * im + power[1] * re)
            expected = (power[0] * factorial(n), power[1] * factorial(n))
    elif family == "hadamard":
        a, expected = sylvester_hadamard(n).astype(float), (Decimal(HADAMARD_16), Decimal(0))
    else:
        a = haar(n, 1, complex_entries)
        expected = tuple(Decimal(x) for x in HAAR_PERMANENTS[(n, complex_entries)])
    got = complex(function(a.astype(complex, order="C") if complex_entries else a, ptype))
    error = (Decimal(got.real) - expected[0], Decimal(got.imag) - expected[1])
    relative = ((error[0] ** 2 + error[1] ** 2) / (expected[0] ** 2 + expected[1] ** 2)).sqrt()
    assert relative <= Decimal(bound)


# Matrices whose Glynn terms cancel far more than Haar unitaries': a block of a Haar unitary twice
# its order ("haar-block"), such a block with every row twice ("bunched"), and u v^T with u, v
# uniform in [0.5, 1.5] ("rank-one", entries not exact). A Gray-code walk that updates its row
# sums along the way, never re-seeding them, piles up roundings that these amplify.
DRIFT_CASES = [
    ("haar-block", 20, True), ("haar-block", 24, True), ("haar-block", 20, False),
    ("bunched", 20, True), ("bunched", 24, True),
    ("rank-one", 20, False), ("rank-one", 26, False), ("rank-one", 22, True),
]


def drift_matrix(family, n, complex_entries):
    import random
    if family == "rank-one":
        rng = random.Random(n)
        u = [rng.uniform(0.5, 1.5) for _ in range(n)]
        v = [rng.uniform(0.5, 1.5) for _ in range(n)]
        a = np.outer(u, v)
        return a * np.exp(1j * np.pi / 7) if complex_entries else a
    block = haar(2 * n, 2, complex_entries)[:n, :n]
    if family == "bunched":
        block = block[[i // 2 for i in range(n)]]
    return np.ascontiguousarray(block)


# Permanents of drift_matrix(family, n, complex_entries), by bench/glynn_references.py.
DRIFT_PERMANENTS = {
    ("haar-block", 20, True): (1.2956948343763759e-08, -1.468460934357083e-08),
    ("haar-block", 24, True): (-3.6273230834969915e-10, 3.8256615035733067e-10),
    ("haar-block", 20, False): (8.805316844512386e-09, 0.0),
    ("bunched", 20, True): (1.1176953772938145e-07, 3.035712474717447e-07),
    ("bunched", 24, True): (1.3270587170841054e-08, -1.3152822005575182e-08),
    ("rank-one", 20, False): (1.0759193388230336e+17, 0.0),
    ("rank-one", 26, False): (3.8616479346234413e+25, 0.0),
    ("rank-one", 22, True): (-1.735013149632831e+21, -8.355382961604797e+20),
}

# Bounds on the relative error of Glynn, 2-3 times the errors measured; row sums updated along
# whole walks, never re-seeded, gave 1.9e-12 to 4.8e-11 (each case above its bound).
DRIFT_BOUNDS = {
    ("haar-block", 20, True): 1e-13, ("haar-block", 24, True): 3e-13,
    ("haar-block", 20, False): 1e-13, ("bunched", 20, True): 2e-13, ("bunched", 24, True): 6e-13,
    ("rank-one", 20, False): 5e-12, ("rank-one", 26, False): 4e-12, ("rank-one", 22, True): 8e-12,
}


@pytest.mark.parametrize("family, n, complex_entries", DRIFT_CASES)
def test_glynn_row_sums_do_not_drift(restore_config, family, n, complex_entries):
    a = drift_matrix(family, n, complex_entries)
    function = ob.permanent_cx if complex_entries else ob.permanent_fl
    values = []
    for threads in (1, 8):
        restore_config.compute_max_thread_count = threads
        values.append(complex(function(a, "glynn")))
    assert values[0] == values[1]
    expected = complex(*DRIFT_PERMANENTS[family, n, complex_entries])
    assert abs(values[0] - expected) / abs(expected) <= DRIFT_BOUNDS[family, n, complex_entries]


@pytest.mark.parametrize("n", [12, 16, 20, 24])
def test_integer_permanents_are_exact(restore_config, n):
    from math import factorial
    restore_config.compute_max_thread_count = 8
    # Modulo 2^64 once n! no longer fits.
    wrapped = (factorial(n) + 2 ** 63) % 2 ** 64 - 2 ** 63
    assert ob.permanent_in(np.ones((n, n), dtype=np.int64)) == wrapped
    assert ob.permanent_in(sylvester_hadamard(16).astype(np.int64)) == HADAMARD_16


# Exact permanents for the default's promise: within 10 cond 2^-53 relative, cond = perm|A| / |perm A|,
# on every thread count. Entries are doubles, so exact values are rationals: Gaussian rationals here.
class GaussianRational:
    def __init__(self, re, im=0):
        from fractions import Fraction
        self.re, self.im = Fraction(re), Fraction(im)

    def __add__(self, other):
        return GaussianRational(self.re + other.re, self.im + other.im)

    def __mul__(self, other):
        return GaussianRational(self.re * other.re - self.im * other.im, self.re * other.im + self.im * other.re)

    def __pow__(self, k):
        result = GaussianRational(1)
        for _ in range(k):
            result = result * self
        return result

    def __abs__(self):
        return abs(complex(float(self.re), float(self.im)))


def multiset_permanent(rows, row_counts, column_counts):
    """Ryser's formula over column multisets for the matrix whose distinct rows `rows` repeat
    row_counts[r] times and whose distinct columns repeat column_counts[j] times: in Gaussian
    integers, the entries scaled by the common denominator of their dyadic values."""
    import itertools
    from fractions import Fraction
    from math import comb, lcm
    n = sum(row_counts)
    parts = [[(Fraction(complex(x).real), Fraction(complex(x).imag)) for x in row] for row in rows]
    scale = lcm(*(part.denominator for row in parts for entry in row for part in entry))
    entries = [[(int(re * scale), int(im * scale)) for re, im in row] for row in parts]
    total_re = total_im = 0
    for ks in itertools.product(*[range(t + 1) for t in column_counts]):
        weight = (-1) ** (n - sum(ks))
        for t, k in zip(column_counts, ks):
            weight *= comb(t, k)
        term = (weight, 0)
        for row, count in zip(entries, row_counts):
            sum_re = sum(k * re for (re, _), k in zip(row, ks))
            sum_im = sum(k * im for (_, im), k in zip(row, ks))
            for _ in range(count):
                term = (term[0] * sum_re - term[1] * sum_im, term[0] * sum_im + term[1] * sum_re)
        total_re, total_im = total_re + term[0], total_im + term[1]
    return GaussianRational(Fraction(total_re, scale ** n), Fraction(total_im, scale ** n))


def expand(rows, row_counts, column_counts, row_order, column_order):
    a = np.array([[x for x, t in zip(row, column_counts) for _ in range(t)]
                  for row, count in zip(rows, row_counts) for _ in range(count)])
    return np.ascontiguousarray(a[row_order][:, column_order])


def default_cases():
    """{name: (matrix, exact perm A, perm |A|)} of families with exact values."""
    rng = np.random.default_rng(59)
    cases = []

    # perm|A| only scales the bound: Glynn's double sum, within 1e-12 of it, serves.
    def add(name, rows, row_counts, column_counts, shuffle=False):
        n = sum(row_counts)
        order = [rng.permutation(n) if shuffle else np.arange(n) for _ in range(2)]
        a = expand(rows, row_counts, column_counts, *order)
        cases.append((name, a, multiset_permanent(rows, row_counts, column_counts),
                      ob.permanent_fl(np.abs(a), "glynn")))

    add("constant complex 20", [[np.exp(0.7j)]], [20], [20])
    add("constant real 22", [[0.7]], [22], [22])
    v = rng.uniform(0.5, 1.5, 5) * np.exp(1j * rng.uniform(-1, 1, 5))
    add("equal rows 5", [list(v)], [5], [1] * 5)
    unitary = haar(4, 3, True)
    add("bunched 20 in 4 modes", unitary.tolist(), [8, 6, 4, 2], [5, 5, 5, 5], shuffle=True)
    # Blocks [9, 10] of constants, shuffled: the product of their permanents.
    blocks = np.zeros((19, 19), dtype=complex)
    blocks[:9, :9], blocks[9:, 9:] = np.exp(0.3j), 0.8 * np.exp(-1.1j)
    rows, columns = rng.permutation(19), rng.permutation(19)
    from math import factorial
    exact = (GaussianRational(np.exp(0.3j).real, np.exp(0.3j).imag) ** 9 * GaussianRational(factorial(9))
             * GaussianRational((0.8 * np.exp(-1.1j)).real, (0.8 * np.exp(-1.1j)).imag) ** 10
             * GaussianRational(factorial(10)))
    cases.append(("blocks [9, 10]", np.ascontiguousarray(blocks[rows][:, columns]), exact,
                  factorial(9) * factorial(10) * 0.8 ** 10))
    # u v^T with small dyadic entries, whose products are exact: n! prod u prod v, cond 1.
    u = (rng.integers(4, 12, 18) + 1j * rng.integers(-6, 6, 18)) / 8
    w = rng.integers(8, 24, 18) / 16
    exact, absolute = GaussianRational(factorial(18)), float(factorial(18))
    for x in np.concatenate([u, w]):
        exact, absolute = exact * GaussianRational(x.real, x.imag), absolute * abs(x)
    cases.append(("rank-one 18", np.ascontiguousarray(np.outer(u, w)), exact, absolute))
    # A Haar unitary against its 40-digit reference; perm|A| has no cancellation to fear.
    from decimal import Decimal
    from fractions import Fraction
    a = haar(20, 1, True)
    re, im = (Fraction(Decimal(x)) for x in HAAR_PERMANENTS[20, True])
    cases.append(("haar 20", a, GaussianRational(re, im), ob.permanent_fl(np.abs(a), "glynn")))
    return {case[0]: case[1:] for case in cases}


DEFAULT_CASES = ["constant complex 20", "constant real 22", "equal rows 5", "bunched 20 in 4 modes",
                 "blocks [9, 10]", "rank-one 18", "haar 20"]


@pytest.fixture(scope="module")
def default_table():
    return default_cases()


@pytest.mark.parametrize("name", DEFAULT_CASES)
def test_default_is_within_ten_cond_roundings_on_every_thread_count(restore_config, default_table, name):
    a, exact, absolute = default_table[name]
    function = ob.permanent_cx if np.iscomplexobj(a) else ob.permanent_fl
    values = []
    for threads in (1, 2, 3, 4, 8, 0):
        restore_config.compute_max_thread_count = threads
        got = complex(function(a))
        error = abs(GaussianRational(got.real, got.imag) + exact * GaussianRational(-1))
        assert error <= 10 * 2.0 ** -53 * absolute, f"{name}, {threads} threads"
        values.append(got)
    assert all(value == values[0] for value in values), name


# Entries far below their rows' largest, where users' matrices have them: round-off where a zero
# belongs (cos(pi/2) = 6.1e-17 in a circuit built in floating point), a complex entry's parts far
# apart. The default keeps its promise on them as on the same matrices without them.
def far_apart_matrix(family, n):
    rng = np.random.default_rng(n)
    block = np.array(haar(2 * n, n, True))[:n, :n]
    if family == "round-off":
        a = block * np.sqrt(n)
        a[1, 2] *= 1e-17
        return a
    if family == "pair":
        a = 1e-17 * np.exp(2j * np.pi * rng.random((n, n)))
        a[:n // 2, :n // 2] = np.array(haar(n, n + 1, True))[:n // 2, :n // 2]
        a[n // 2:, n // 2:] = np.array(haar(n, n + 2, True))[:n // 2, :n // 2]
        return a
    if family == "parts":
        real = np.array(haar(2 * n, n, False)).real[:n, :n]
        return real * (1 + 2.0 ** -40 * 1j)
    return beam_splitter_block(n, rng)


@pytest.mark.parametrize("family", ["round-off", "pair", "parts", "circuit"])
def test_entries_far_below_their_rows_keep_the_promise(restore_config, family):
    a = far_apart_matrix(family, 12)
    exact = exact_permanent(a.tolist())
    absolute = ob.permanent_fl(np.abs(a), "glynn") * (1 - 1e-12)
    values = []
    for threads in (1, 2, 3, 8):
        restore_config.compute_max_thread_count = threads
        got = complex(ob.permanent_cx(a))
        error = abs(GaussianRational(got.real, got.imag) + exact * GaussianRational(-1))
        assert error <= 10 * 2.0 ** -53 * absolute, f"{family}, {threads} threads"
        values.append(got)
    assert all(value == values[0] for value in values), family


# Rows and columns of very different scales: every kind scales them by powers of two before its
# sums, so they keep the digits of the same matrix at one scale, and the result is inf or 0 only
# where the permanent itself is beyond a double's range. Exact values come from dyadic entries.
def exact_permanent(a):
    """perm a in Gaussian rationals, by Ryser's formula over integers scaled from dyadic entries."""
    from fractions import Fraction
    from math import lcm
    n = len(a)
    parts = [[(Fraction(complex(x).real), Fraction(complex(x).imag)) for x in row] for row in a]
    scale = lcm(*(p.denominator for row in parts for entry in row for p in entry))
    entries = [[(int(re * scale), int(im * scale)) for re, im in row] for row in parts]
    total_re = total_im = 0
    for mask in range(1, 1 << n):
        columns = [j for j in range(n) if mask >> j & 1]
        term = (-1 if (n - len(columns)) % 2 else 1, 0)
        for row in entries:
            sum_re = sum(row[j][0] for j in columns)
            sum_im = sum(row[j][1] for j in columns)
            term = (term[0] * sum_re - term[1] * sum_im, term[0] * sum_im + term[1] * sum_re)
        total_re, total_im = total_re + term[0], total_im + term[1]
    return GaussianRational(Fraction(total_re, scale ** n), Fraction(total_im, scale ** n))


def rational(x):
    x = complex(x)
    return GaussianRational(x.real, x.imag)


def scaled_cases():
    """{name: (matrix, exact perm, perm of the magnitudes)}."""
    from fractions import Fraction
    from math import factorial, prod
    rng = np.random.default_rng(62)
    cases = {}

    def product(values):
        result = GaussianRational(1)
        for v in values:
            result = result * rational(v)
        return result

    for n, k in ((8, 4), (8, 8), (12, 2)):
        b = rng.integers(32, 97, (n, n)) / 64
        columns = [2.0 ** (k * j) for j in range(n)]
        exact = exact_permanent(b)
        cases[f"columns 2^{k}j, {n}"] = (b * columns, exact * product(columns),
                                         float(exact.re) * prod(columns))
        phases = (rng.integers(-64, 65, (n, n)) + 1j * rng.integers(-64, 65, (n, n))) / 64
        exact = exact_permanent(phases)
        cases[f"complex columns 2^{k}j, {n}"] = (phases * columns, exact * product(columns),
                                                 ob.permanent_fl(np.abs(phases)) * prod(columns))
    for n, c in ((12, 1e4), (20, 100.0)):
        a = np.ones((n, n))
        a[:, 0] = c
        cases[f"first column {c:g}, {n}"] = (a, GaussianRational(Fraction(c) * factorial(n)),
                                             c * factorial(n))
    # Rank one, rows alternately 1e-160 and 1e160 apart: products ran through subnormals.
    for n, complex_entries in ((20, False), (12, True)):
        u = rng.integers(4, 12, n) / 8 * np.where(np.arange(n) % 2, 1e160, 1e-160)
        v = rng.integers(8, 24, n) / 16
        if complex_entries:
            v = v * np.exp(0.25j * np.arange(n))
        exact = product(u) * product(v) * GaussianRational(factorial(n))
        cases[f"rows 1e-160 and 1e160, {n}{' complex' if complex_entries else ''}"] = (
            np.ascontiguousarray(np.outer(u, v)), exact, abs(exact))
    a = np.ones((6, 6))
    a[:, :3] *= 2.0 ** 600
    a[:, 3:] *= 2.0 ** -600
    cases["columns 2^600 and 2^-600, 6"] = (a, GaussianRational(720), 720.0)
    cases["constant 2^48, 20"] = (np.full((20, 20), 2.0 ** 48),
                                  GaussianRational(Fraction(2) ** 960 * factorial(20)),
                                  2.0 ** 960 * factorial(20))
    return cases


@pytest.fixture(scope="module")
def scaled_table():
    return scaled_cases()


SCALED_CASES = [f"{kind}columns 2^{k}j, {n}" for kind in ("", "complex ") for n, k in ((8, 4), (8, 8), (12, 2))] + [
    "first column 10000, 12", "first column 100, 20", "rows 1e-160 and 1e160, 20",
    "rows 1e-160 and 1e160, 12 complex", "columns 2^600 and 2^-600, 6", "constant 2^48, 20"]


@pytest.mark.parametrize("name", SCALED_CASES)
# Ryser's own cancellation costs it up to 1e-7 at order 20 (ONE_SUM_RYSER); scales cost 1e11 and more.
@pytest.mark.parametrize("ptype, bound", [("", None), ("glynn", 1e-12), ("ryser", 1e-6)])
def test_rows_and_columns_of_any_scale_keep_their_digits(restore_config, scaled_table, name, ptype, bound):
    a, exact, absolute = scaled_table[name]
    function = ob.permanent_cx if np.iscomplexobj(a) else ob.permanent_fl
    values = []
    for threads in (1, 3, 0):
        restore_config.compute_max_thread_count = threads
        got = complex(function(a, ptype))
        error = abs(rational(got) + exact * GaussianRational(-1))
        if bound is None:
            assert error <= 10 * 2.0 ** -53 * absolute, f"{threads} threads: {got}"
        else:
            assert error <= bound * abs(exact), f"{threads} threads: {got}"
        values.append(got)
    assert ptype == "ryser" or all(value == values[0] for value in values)


@pytest.mark.parametrize("function, dtype", [(ob.permanent_fl, float), (ob.permanent_cx, complex)])
@pytest.mark.parametrize("ptype", ["", "glynn", "ryser"])
def test_permanents_beyond_the_range_are_inf_or_zero(function, dtype, ptype):
    assert function(np.full((20, 20), 2.0 ** 49, dtype=dtype), ptype) == np.inf
    assert function(np.full((20, 20), 2.0 ** -60, dtype=dtype), ptype) == 0


# Row sums that nearly cancel: a sum's rounding is relative to the row's entries, not to the sum,
# so the default's check must count every row sum's rounding against the sum itself.
def integer_permanent(rows):
    """perm of an integer matrix and of its magnitudes, by Ryser's formula in Python integers."""
    n = len(rows)
    total = absolute = 0
    for mask in range(1, 1 << n):
        columns = [j for j in range(n) if mask >> j & 1]
        sign = -1 if (n - len(columns)) % 2 else 1
        term = term_abs = sign
        for row in rows:
            term *= sum(row[j] for j in columns)
            term_abs *= sum(abs(row[j]) for j in columns)
        total += term
        absolute += term_abs
    return total, absolute


@pytest.mark.parametrize("n", [18, 20, 22])
@pytest.mark.parametrize("epsilon", [1e-7, 1e-6])
def test_nearly_cancelling_row_sums_keep_the_promise(restore_config, n, epsilon):
    # The double sum alone misses by 14.5, 20.1 and 27.4 units.
    from fractions import Fraction
    from math import factorial
    a = np.zeros((n, n))
    a[:2, :2] = [[1, -(1 + epsilon)], [1, 1 + 2 * epsilon]]
    a[2:, 2:] = 1
    block = [[Fraction(x) for x in row] for row in ([1, -(1 + epsilon)], [1, 1 + 2 * epsilon])]
    exact = (block[0][0] * block[1][1] + block[0][1] * block[1][0]) * factorial(n - 2)
    absolute = (abs(block[0][0] * block[1][1]) + abs(block[0][1] * block[1][0])) * factorial(n - 2)
    for threads in (1, 0):
        restore_config.compute_max_thread_count = threads
        error = abs(Fraction(ob.permanent_fl(a)) - exact) / absolute
        assert error * 2 ** 53 <= 10


def block_units_off(block, n):
    """The default's error in units of 2^-53 perm|A| on `block` (2 x 2) beside n - 2 rows of ones."""
    from fractions import Fraction
    from math import factorial
    a = np.zeros((n, n))
    a[:2, :2] = block
    a[2:, 2:] = 1
    b = [[Fraction(x) for x in row] for row in block]
    exact = (b[0][0] * b[1][1] + b[0][1] * b[1][0]) * factorial(n - 2)
    absolute = (abs(b[0][0] * b[1][1]) + abs(b[0][1] * b[1][0])) * factorial(n - 2)
    return float(abs(Fraction(ob.permanent_fl(a)) - exact) / absolute * 2 ** 53)


@pytest.mark.parametrize("n", [12, 16])
def test_a_search_for_cancelling_row_sums_finds_none_beyond_the_promise(n):
    # Hill climbing on the 2 x 2 block towards a larger error, from rows that nearly cancel:
    # seeded, the same path on every run. The double sum alone reaches 7.7 and 66 units here.
    rng = np.random.default_rng(n)
    block = np.array([[1.0, -1.0], [1.0, 1.0]]) * (1 + rng.normal(0, 1e-7, (2, 2)))
    worst = block_units_off(block, n)
    for _ in range(150):
        trial = block.copy()
        i, j = rng.integers(0, 2, 2)
        trial[i, j] *= 1 + rng.normal(0, 10.0 ** rng.uniform(-9, -5))
        off = block_units_off(trial, n)
        assert off <= 10, trial.tolist()
        if off >= worst:
            block, worst = trial, off


# perm|A| far below the products of the rows' absolute sums, which the terms approach.
@pytest.mark.parametrize("n", [6, 12])
@pytest.mark.parametrize("function", [ob.permanent_fl, ob.permanent_cx])
def test_permanents_far_below_their_terms_keep_every_digit(function, n):
    a = np.triu(np.ones((n, n)))
    a[np.tril_indices(n, -1)] = 2.0 ** -40
    rows = [[2 ** 40 if i <= j else 1 for j in range(n)] for i in range(n)]
    exact, absolute = integer_permanent(rows)
    from fractions import Fraction
    assert Fraction(complex(function(a.astype(function is ob.permanent_cx and complex or float))).real) == \
        Fraction(float(Fraction(exact, 2 ** (40 * n))))


@pytest.mark.parametrize("function, dtype", [(ob.permanent_fl, float), (ob.permanent_cx, complex)])
def test_permanents_no_permutation_reaches_are_zero(function, dtype):
    # Rows 0 and 1 share one column: every term of the permanent vanishes, though no row or
    # column is zero and Glynn's terms do not.
    a = np.ones((20, 20), dtype=dtype)
    a[:2] = 0
    a[0, 5], a[1, 5] = 1, 3
    assert function(a) == 0


# A = D1 B D2 with D1, D2 diagonal powers of two and B of entries k/8, real parts in [0.5, 1.5] and
# imaginary parts in [-0.5, 0.5]: the exact values are rationals, where 2^600 costs no more than 2.
def scaled_matrix(n, rows, columns, complex_entries):
    rng = np.random.default_rng(n)
    b = rng.integers(4, 13, (n + 1, n)) / 8
    if complex_entries:
        b = b + 1j * rng.integers(-4, 5, (n + 1, n)) / 8
    return np.ldexp(1.0, rows)[:, None] * b * np.ldexp(1.0, columns)[None, :]


def exact_sub_permanents(a):
    """[(perm of a without row k, that of |Re a| + |Im a|)] in Gaussian rationals by permutations."""
    import itertools
    from fractions import Fraction
    entries = [[GaussianRational(x.real, x.imag) for x in row] for row in np.asarray(a, dtype=complex)]
    magnitudes = [[abs(x.re) + abs(x.im) for x in row] for row in entries]
    n = len(entries) - 1
    result = []
    for k in range(n + 1):
        kept = [i for i in range(n + 1) if i != k]
        total, absolute = GaussianRational(0), Fraction(0)
        for sigma in itertools.permutations(range(n)):
            term, bound = GaussianRational(1), Fraction(1)
            for r, i in enumerate(kept):
                term, bound = term * entries[i][sigma[r]], bound * magnitudes[i][sigma[r]]
            total, absolute = total + term, absolute + bound
        result.append((total, absolute))
    return result


@pytest.mark.parametrize("n, rows, columns, beyond", [
    (5, [0] * 6, [8 * j - 16 for j in range(5)], None),
    # Row sums of 2^600 multiply beyond the range; the sub-permanents do not.
    (4, [0] * 5, [600, -600, 600, -600], None),
    (5, [3 * i - 6 for i in range(6)], [4 * j - 8 + (300 if j % 2 else -300) for j in range(5)], None),
    (4, [0] * 5, [300] * 4, "overflows"),
    (4, [0] * 5, [-300] * 4, "underflows"),
])
@pytest.mark.parametrize("complex_entries", [False, True])
def test_sub_permanents_of_matrices_scaled_by_powers_of_two(n, rows, columns, beyond, complex_entries):
    from fractions import Fraction
    a = scaled_matrix(n, rows, columns, complex_entries)
    got = ob.sub_permanents_cx(a) if complex_entries else ob.sub_permanents_fl(a.real)
    largest = Fraction(np.finfo(float).max)
    for k, (exact, absolute) in enumerate(exact_sub_permanents(a)):
        value = complex(got[k])
        size2 = exact.re ** 2 + exact.im ** 2
        if beyond == "overflows":
            assert size2 > largest ** 2 and value.real == np.inf, k
        elif beyond == "underflows":
            assert size2 < Fraction(np.finfo(float).tiny) ** 2 and value.real == 0, k
        else:
            error2 = (Fraction(value.real) - exact.re) ** 2 + (Fraction(value.imag) - exact.im) ** 2
            assert error2 <= (10 * Fraction(2) ** -53 * absolute) ** 2, (k, value, float(exact.re))


@pytest.mark.parametrize("columns", [[4 * j - 10 for j in range(6)], [600, -600] * 3])
def test_estimate_interval_scales_with_the_columns(restore_config, columns):
    """Columns far apart left the interval 1e10 to 1e30 times the permanent, or inf."""
    from fractions import Fraction
    a = scaled_matrix(6, [0] * 7, columns, False)[:6]
    exact = exact_sub_permanents(np.vstack([a, np.ones(6)]))[6][0].re
    restore_config.compute_max_thread_count = 1
    ob.set_seed(11)
    estimate, width = ob.estimate_permanent_fl(a, 20000)
    # B's positive entries within a factor 3 of each other keep the spread of the samples small.
    assert 0 < width < float(exact) and abs(Fraction(estimate) - exact) <= Fraction(width)


def huge_column_under_ones():
    a = np.full((4, 4), 2.0 ** -200)
    a[:, 0] = 2.0 ** 400
    a[0] = 1
    return a


def ones_with_a_huge_column():
    a = np.ones((8, 8))
    a[1:, 0] = 1e60
    return a


@pytest.mark.parametrize("matrix, exact", [
    (huge_column_under_ones(), 18.0), (ones_with_a_huge_column(), 3.528e64)])
def test_estimate_is_finite_where_equilibration_leaves_no_large_permutation(restore_config, matrix, exact):
    """Equilibrated, these held no permutation of large entries and the estimate was (-inf, inf)."""
    restore_config.compute_max_thread_count = 1
    ob.set_seed(11)
    estimate, width = ob.estimate_permanent_fl(matrix, 200000)
    assert np.isfinite(estimate) and 0 < width < exact / 2
    assert abs(estimate - exact) <= 2 * width


def small_order_cases():
    """(name, matrix) at orders 2-5: summed term by term up to 4 rows (or, out of range, as larger
    orders are), in vector lanes at 5."""
    rng = np.random.default_rng(61)
    cases = []
    for n in (2, 3, 4, 5):
        cases.append((f"gaussian {n}", rng.normal(size=(n, n))))
        cases.append((f"gaussian complex {n}", rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))))
        # perm = e (n - 2)! beside ones, against perm|A| of about 2 (n - 2)!: the terms cancel.
        e = 2.0 ** -30
        block = np.ones((n, n))
        block[:2, :2] = [[1, -(1 + e)], [1, 1 + 2 * e]]
        cases.append((f"cancelling {n}", block))
        cases.append((f"cancelling complex {n}", block * np.exp(0.3j)))
        # Rows and columns 2^+-100 apart, one entry 2^-260 below its row: beyond 2^+-240 after
        # scaling, as are parts of 1e-300; products that would leave the range unscaled.
        spread = rng.normal(size=(n, n)) * 2.0 ** rng.integers(-100, 100, size=(n, 1))
        spread *= 2.0 ** rng.integers(-100, 100, size=(1, n))
        cases.append((f"spread {n}", spread.copy()))
        spread[0, 1] *= 2.0 ** -260
        cases.append((f"spread, one entry far below {n}", spread))
        cases.append((f"spread complex {n}", spread + 1j * spread[:, ::-1]))
        cases.append((f"tiny imaginary parts {n}", rng.normal(size=(n, n)) + 1e-300j))
        cases.append((f"huge {n}", rng.normal(size=(n, n)) * 2.0 ** (1000 // n)))
    return cases


@pytest.mark.parametrize("name, a", small_order_cases(), ids=[case[0] for case in small_order_cases()])
def test_default_keeps_its_promise_at_small_orders(name, a):
    import itertools
    n = len(a)
    exact, absolute = GaussianRational(0), 0.0
    for columns in itertools.permutations(range(n)):
        term = GaussianRational(1)
        for i, j in enumerate(columns):
            term = term * GaussianRational(complex(a[i, j]).real, complex(a[i, j]).imag)
        exact = exact + term
        absolute += float(np.prod([abs(a[i, j]) for i, j in enumerate(columns)]))
    got = complex(ob.permanent_cx(a) if np.iscomplexobj(a) else ob.permanent_fl(a))
    error = abs(GaussianRational(got.real, got.imag) + exact * GaussianRational(-1))
    assert error <= 10 * 2.0 ** -53 * absolute, name


# Permanents whose value row and column maxima cannot bring near 1: the large entries hold no
# permutation, or only one through an entry far below them. Each kind scales for the permanent,
# so it is inf or 0 only where the permanent itself is beyond a double's range; the default keeps
# its promise there too, and below the normal range within the rounding of its result.
def gray_ryser(a):
    """perm a in Gaussian rationals: Ryser's formula along a Gray code, over integers scaled from
    dyadic entries, each row by its own power of two."""
    from fractions import Fraction
    n = len(a)
    rows, scale = [], 1
    for row in a:
        parts = [(Fraction(complex(x).real), Fraction(complex(x).imag)) for x in row]
        d = max(p.denominator for entry in parts for p in entry)
        rows.append([(int(re * d), int(im * d)) for re, im in parts])
        scale *= d
    real = all(im == 0 for row in rows for _, im in row)
    sums = [[0, 0] for _ in range(n)]
    total_re = total_im = 0
    code = count = 0
    for k in range(1, 1 << n):
        j = (k & -k).bit_length() - 1
        code ^= 1 << j
        sign = 1 if code >> j & 1 else -1
        count += sign
        for s, row in zip(sums, rows):
            s[0] += sign * row[j][0]
            s[1] += sign * row[j][1]
        re, im = (-1 if (n - count) % 2 else 1), 0
        for s_re, s_im in sums:
            re, im = (re * s_re, 0) if real else (re * s_re - im * s_im, re * s_im + im * s_re)
        total_re, total_im = total_re + re, total_im + im
    return GaussianRational(Fraction(total_re, scale), Fraction(total_im, scale))


def one_column(n, c, w, rows=None):
    """Row 0 all w, the other rows w but for x = c w in column 0 ((n+1) x n with rows=n+1), and
    perm of the n x n one: (n-1)! (w^n + (n-1) x w^(n-1))."""
    from math import factorial
    a = np.full((rows or n, n), w, dtype=complex if isinstance(w, complex) else float)
    a[1:, 0] *= c
    x, w_ = rational(a[1, 0]), rational(w)
    exact = (w_ ** n + GaussianRational(n - 1) * x * w_ ** (n - 1)) * GaussianRational(factorial(n - 1))
    absolute = factorial(n - 1) * (abs(w) ** n + (n - 1) * abs(a[1, 0]) * abs(w) ** (n - 1))
    return a, exact, absolute


def cross(n, d, s, t=0, rows=None):
    """Row 0 and column 0 of ones, d elsewhere, all times 2^s and rows 0 and 1 times 2^(t/2) more
    ((n+1) x n with rows=n+1), and perm of the n x n one:
    ((n-1)! d^(n-1) + (n-1)^2 (n-2)! d^(n-2)) 2^(s n + t)."""
    from fractions import Fraction
    from math import factorial
    a = np.full((rows or n, n), d) * 2.0 ** s
    a[0], a[:, 0] = 2.0 ** s, 2.0 ** s
    a[0] *= 2.0 ** (t - t // 2)
    a[1] *= 2.0 ** (t // 2)
    perm = (factorial(n - 1) * Fraction(d) ** (n - 1)
            + (n - 1) ** 2 * factorial(n - 2) * Fraction(d) ** (n - 2)) * Fraction(2) ** (s * n + t)
    return a, GaussianRational(perm), perm


def range_cases():
    """{name: (matrix, exact perm, perm |A|)}."""
    cases = {}
    w = 0.75 + 0.5j
    for n, c, entry in ((8, 1e10, 1.0), (8, 1e60, 1.0), (8, 1e200, w), (12, 1e100, w), (16, 1e200, 1.0),
                        (16, 1e60, w), (20, 1e30, 1.0)):
        cases[f"one column {c:g}, {n}{' complex' if entry == w else ''}"] = one_column(n, c, entry)
    h = np.round(haar(24, 5, True)[:12, :12] * 2.0 ** 30) / 2.0 ** 30
    h[1:, 0] *= 1e60
    cases["haar 12, column 0 times 1e60"] = (h, gray_ryser(h), float(gray_ryser(np.abs(h)).re))
    # The only permutation passes through 2^-100, which scaling row 0 by its 2^1000 took to 0.
    a = np.array([[2.0 ** -100, 2.0 ** 1000, 0], [1, 0, 1], [0, 1, 0]])
    cases["flushed entry, 3"] = (a, GaussianRational(2 ** -100), 2.0 ** -100)
    b = np.zeros((8, 8), dtype=complex)
    b[:3, :3], b[3:, 3:] = a, w
    cases["flushed entry beside a block, 8 complex"] = (b, rational(2.0 ** -100) * rational(w) ** 5 * GaussianRational(120),
                                                        2.0 ** -100 * 120 * abs(w) ** 5)
    cases["cross 2^-300 times 2^200, 6"] = cross(6, 2.0 ** -300, 200)
    cases["cross 2^-400 times 2^300, 5"] = cross(5, 2.0 ** -400, 300)
    # The permanent near 1.5 2^-1061, and 2^40 and 2^400 times that: products of d alone, which
    # an equilibrated copy leaves below the normal range.
    for s in (0, 10, 100):
        cases[f"cross 1.2345 2^-533 times 2^{s}, 4"] = cross(4, 1.2345 * 2.0 ** -533, s)
    # cross(5, 2^-400, 300) is 1.5 2^306 and moves by 2^t: near the range's ends.
    for t, where in ((-1328, "normal, tiny"), (-1360, "subnormal"), (-1390, "below"), (717, "near the largest"),
                     (718, "beyond")):
        cases[f"cross 2^{t} more, {where}"] = cross(5, 2.0 ** -400, 300, t)
    a, exact, absolute = cross(9, 2.0 ** -100, 100, -1130)
    cases["cross 2^-100, 9 complex, subnormal"] = (a * w, exact * rational(w) ** 9, absolute * abs(w) ** 9)
    return cases


RANGE_CASES = list(range_cases())


@pytest.fixture(scope="module")
def range_table():
    return range_cases()


def beyond_range(exact):
    """inf or 0 where the exact value's parts are beyond the double range, None where in it."""
    from fractions import Fraction
    largest = Fraction(np.finfo(float).max)
    size2 = exact.re ** 2 + exact.im ** 2
    if max(abs(exact.re), abs(exact.im)) > largest:
        return np.inf
    if size2 < Fraction(2) ** -2150:
        return 0.0
    return None


@pytest.mark.parametrize("name", RANGE_CASES)
# "glynn" and "ryser" are unchecked: a loose bound, but never 0 or inf in the range.
@pytest.mark.parametrize("ptype, bound", [("", None), ("glynn", 1e-9), ("ryser", 1e-4)])
def test_permanents_are_never_lost_below_or_beyond_the_range(restore_config, range_table, name, ptype, bound):
    from fractions import Fraction
    a, exact, absolute = range_table[name]
    function = ob.permanent_cx if np.iscomplexobj(a) else ob.permanent_fl
    beyond = beyond_range(exact)
    values = []
    for threads in (1, 3, 0):
        restore_config.compute_max_thread_count = threads
        got = complex(function(a, ptype))
        values.append(got)
        if beyond is not None:
            assert abs(got) == beyond, f"{threads} threads: {got}"
            continue
        assert got != 0 and np.isfinite(got), f"{threads} threads: {got}"
        error = abs(rational(got) + exact * GaussianRational(-1))
        # Below the normal range the result's own rounding, half of 2^-1074 a part, comes on top.
        rounding = 2.0 ** -1074
        if bound is None:
            assert error <= 10 * 2.0 ** -53 * Fraction(absolute) + Fraction(rounding), f"{threads} threads: {got}"
        else:
            assert error <= bound * abs(exact) + rounding, f"{threads} threads: {got}"
    assert ptype == "ryser" or all(value == values[0] for value in values), values


def sub_permanent_range_cases():
    """{name: ((n+1) x n matrix, [(exact perm without row k, its perm |A|)])}."""
    from math import factorial
    cases = {}
    w = 0.75 + 0.5j
    for n, c, entry in ((6, 1e10, 1.0), (8, 1e60, 1.0), (10, 1e200, w), (12, 1e30, w)):
        a, exact, absolute = one_column(n, c, entry, rows=n + 1)
        # Without row 0 every row is x, w, ..., w: n! x w^(n-1).
        x, w_ = rational(a[1, 0]), rational(entry)
        first = (x * w_ ** (n - 1) * GaussianRational(factorial(n)),
                 factorial(n) * abs(a[1, 0]) * abs(entry) ** (n - 1))
        cases[f"one column {c:g}, {n}{' complex' if entry == w else ''}"] = (a, [first] + [(exact, absolute)] * n)
    for n, d, s, t in ((5, 2.0 ** -400, 300, 0), (6, 2.0 ** -300, 200, 0), (5, 2.0 ** -400, 300, 717),
                       (5, 2.0 ** -400, 300, 718), (5, 2.0 ** -400, 300, -1360), (5, 2.0 ** -400, 300, -1390)):
        a, exact, absolute = cross(n, d, s, t, rows=n + 1)
        cases[f"cross {n}, 2^{t} more"] = (a, None)
    a = np.array([[2.0 ** -100, 2.0 ** 1000, 0], [1, 0, 1], [0, 1, 0], [1, 1, 1]])
    cases["flushed entry, 3"] = (a, None)
    return cases


SUB_PERMANENT_RANGE_CASES = list(sub_permanent_range_cases())


@pytest.fixture(scope="module")
def sub_permanent_range_table():
    return sub_permanent_range_cases()


@pytest.mark.parametrize("name", SUB_PERMANENT_RANGE_CASES)
@pytest.mark.parametrize("complex_entries", [False, True])
def test_sub_permanents_are_never_lost_below_or_beyond_the_range(sub_permanent_range_table, name, complex_entries):
    from fractions import Fraction
    a, table = sub_permanent_range_table[name]
    if table is None:
        table = [(gray_ryser(np.delete(a, k, 0)), gray_ryser(np.abs(np.delete(a, k, 0))).re) for k in range(len(a))]
    if np.iscomplexobj(a) and not complex_entries:
        pytest.skip("complex entries")
    got = ob.sub_permanents_cx(a) if complex_entries else ob.sub_permanents_fl(a)
    for k, (exact, absolute) in enumerate(table):
        value = complex(got[k])
        beyond = beyond_range(exact)
        if beyond is not None:
            assert abs(value) == beyond, (k, value)
            continue
        assert value != 0 and np.isfinite(value), (k, value)
        error = abs(rational(value) + exact * GaussianRational(-1))
        assert error <= 1e-12 * Fraction(absolute) + Fraction(2.0 ** -1074), (k, value, float(exact.re))
