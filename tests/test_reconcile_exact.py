"""Reconciliation against exact rational answers: every success within 1e-12 of the exact answer,
every refusal truthful, ordinary systems nearly always answered.

The generator, the exact solver and the verdicts live in reconcile_oracle.py (shared with
bench/reconcile_accuracy.py, which runs the same judgement over tens of thousands of systems).
"""
from fractions import Fraction

import numpy as np
import pytest

import reconcile_oracle as oracle
import tavrel

# Fixed seeds, so that the table is the same on every run: each family of each set in turn.
GENERATED = {"hostile": (20261217, 160), "ordinary": (20261218, 120)}


def _cases():
    cases = [pytest.param([system], id=system.label) for system in oracle.named_systems()]
    for kind, (seed, count) in GENERATED.items():
        by_family = {}
        for index in range(count):
            system = oracle.generate(kind, seed, index)
            by_family.setdefault(system.family, []).append(system)
        cases += [pytest.param(systems, id=f"{kind} {family}") for family, systems in by_family.items()]
    return cases


def _outcomes(system):
    """The module's outcomes for one system, by route: reconcile; for OLS also the centre of
    HierarchicalConformal's interval and its calibration over several columns."""
    exact = oracle.exact_answer(system)
    outcomes = [("reconcile", oracle.judge(system, exact, *oracle.call_reconcile(tavrel, system)))]
    if system.method == "ols":
        outcomes.append(("conformal", oracle.judge(system, exact, *oracle.call_conformal(tavrel, system))))
        # Several columns at once; "undetermined" (an error between the tolerance and sqrt(m) times
        # it, which the half-width cannot tell apart) passes.
        columns = oracle.calibration_columns(system)
        exacts = [e for _, e in columns]
        if oracle.calibration_is_judged(exacts):
            outcomes.append(("calibrate", oracle.judge_calibration(
                system, exacts, *oracle.call_calibration(tavrel, system, columns))))
    return outcomes


def _faults(system):
    """What is wrong with the module's outcomes for one system: an empty list when each is correct or
    truthfully refused."""
    faults = []
    for route, outcome in _outcomes(system):
        where = f"{system.label} ({system.family}, {system.variant}, {route})"
        if outcome.verdict == "wrong":
            faults.append(f"{where}: {'incoherent' if outcome.incoherent else 'wrong'} answer, "
                          f"error {outcome.error_ratio:.3g} of the largest exact value")
        elif outcome.verdict == "crashed":
            faults.append(f"{where}: {outcome.message}")
        elif outcome.untruthful_rank:
            faults.append(f"{where}: '{outcome.message}' of a system of full rank")
    return faults


@pytest.mark.parametrize("systems", _cases())
def test_answers_are_exact_or_truthfully_refused(systems):
    faults = [fault for system in systems for fault in _faults(system)]
    assert not faults, "\n".join(faults)


def test_ordinary_systems_are_nearly_always_answered():
    # Refusing is truthful but costly: of 1,000 fixed ordinary systems, at most 2 in 100 of those of
    # full rank may be refused (7 are; over 10,000 systems bench/reconcile_accuracy.py measures about
    # 0.6%). The systems are cheap, so the sample is larger than the table's.
    seed, count = GENERATED["ordinary"][0], 1000
    refused, full_rank = [], 0
    for index in range(count):
        system = oracle.generate("ordinary", seed, index)
        if oracle.exact_answer(system).rank < system.s.shape[1]:
            continue
        full_rank += 1
        refused += [f"{system.label} ({system.family}, {system.variant}): {outcome.message}"
                    for _, outcome in _outcomes(system)[:1] if outcome.verdict == "refused"]
    assert len(refused) * 100 <= 2 * full_rank, "\n".join(refused)


def test_the_exact_answer_is_the_closed_form_in_fractions():
    # The judge itself: its integer solves equal S (S^T W^-1 S)^-1 S^T W^-1 y over Fractions, one
    # system of each family and set.
    for index in range(9):
        for kind in GENERATED:
            system = oracle.generate(kind, 1, index)
            exact = oracle.exact_answer(system)
            if exact.rank == system.s.shape[1]:
                assert [Fraction(n, exact.denominator) for n in exact.numerators] == oracle.textbook_answer(system)
    # A rank-deficient S still has one answer, the projection onto its range: here y itself.
    system = oracle.System(np.array([[1.0, 2.0], [2.0, 4.0]]), np.array([3.0, 6.0]), "ols")
    assert oracle.exact_answer(system).as_floats() == [3.0, 6.0]
