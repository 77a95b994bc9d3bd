"""Ctrl-C while the strong simulator multiplies the results of groups of distinguishable photons,
whose products grow as the outcomes to the power of the groups."""
import pytest

from interrupt import run_and_interrupt, then_sigint_reaches_python

CODE = """
    import numpy as np, orbandile as ob

    rng = np.random.default_rng(0)
    q, r = np.linalg.qr(rng.normal(size=(16, 16)) + 1j * rng.normal(size=(16, 16)))
    u = q * (np.diag(r) / abs(np.diag(r)))

    def simulator():
        b = ob.SLOS()
        b.set_unitary(u)
        sim = ob.StrongSimulator(b)
        sim.use_vector_cache = {vector_cache}
        sim.rel_precision = 1e-12
        return sim

    def distinguishable(n):
        text = "|" + ",".join(["{{%d}}" % (i + 1) for i in range(n)] + ["0"] * (16 - n)) + ">"
        return ob.SVDistribution({{ob.StateVector(ob.NoisyFockState(text)): 1}})

    def as_dict(d):
        return {{str(s): p for s, p in d.items()}}

    sim = simulator()
    print("ready", flush=True)
    try:
        # About 4 s unhindered, all of it in the products; repeated until the signal has come.
        until_interrupted(lambda: sim.probs_svd(distinguishable(7)))
        print("returned", flush=True)
    except KeyboardInterrupt as e:
        print("interrupted:", e, flush=True)
    # The same groups again, fewer of them: nothing the interrupted call left may leak in.
    print("next:", as_dict(sim.probs_svd(distinguishable(5))) ==
          as_dict(simulator().probs_svd(distinguishable(5))), flush=True)
"""


@pytest.mark.parametrize("vector_cache", [False, True])
def test_ctrl_c_ends_the_products_and_the_next_call_matches_a_fresh_simulator(vector_cache):
    code = then_sigint_reaches_python(CODE.format(vector_cache=vector_cache))
    # A loose bound against a hang: the products ran on for seconds before they polled.
    lines = run_and_interrupt(code, delay=1.0, within=10)
    assert lines == ["interrupted: Process interrupted by user.", "next: True", "python interrupted"]


# Products of two collections, whose cost is the product of their sizes: each ran for seconds and
# answered a Ctrl-C only once it had ended. The 2002 states of 9 photons in 6 modes, and the 1287
# of 5 photons in 9 modes.
OPERANDS = """
    import copy, orbandile as ob
    states = list(ob.FSArray(6, 9))
    sv = ob.StateVector(states[0])
    for s in states[1:]:
        sv += s
    other = ob.StateVector(ob.FockState([0] * 6))
    for s in states:
        other += s
    svd = ob.SVDistribution({ob.StateVector(s): 1.0 for s in ob.FSArray(9, 5)})
    fsd = ob.FSDistribution({s: 1.0 for s in ob.FSArray(9, 5)})
    fsf = ob.FSFunction(fsd)
"""
PRODUCTS = {
    "StateVector * StateVector": "return sv * other",
    "SVDistribution * StateVector": "return svd * sv",
    "StateVector * SVDistribution": "return sv * svd",
    "SVDistribution *= StateVector": "d = copy.copy(svd); d *= sv; return d",
    "SVDistribution *= SVDistribution": "d = copy.copy(svd); d *= svd; return d",
    "FSFunction * FSDistribution": "return fsf * fsd",
    "FSDistribution * FSFunction": "return fsd * fsf",
}


@pytest.mark.parametrize("product", sorted(PRODUCTS))
def test_ctrl_c_ends_a_product_of_two_collections(product):
    code = then_sigint_reaches_python(OPERANDS + f"""
    def call():
        {PRODUCTS[product]}
    print("ready", flush=True)
    try:
        until_interrupted(call)
        print("returned", flush=True)
    except KeyboardInterrupt as e:
        print("interrupted:", e, flush=True)
    one = ob.StateVector(ob.FockState([1]))
    print("next:", len(sv * one), len(svd * one), len(fsf * ob.FSDistribution(ob.FockState([1]))), flush=True)
""")
    lines = run_and_interrupt(code, delay=0.5, within=1.0)
    assert lines == ["interrupted: Process interrupted by user.", "next: 2002 1287 1287", "python interrupted"]
