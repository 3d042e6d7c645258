"""Compound faults found by a machine: for each bus and seed, one run of harness.run (a minute
of faults from the seed's schedule, then healing and the checks). KESTO_NEMESIS_SEED ("7",
"1,5" or "1-20") picks the seeds, KESTO_NEMESIS_SECONDS the length of the fault phase."""
import os

import pytest

import harness
import schedule

SEEDS = schedule.parse_seeds(os.environ.get("KESTO_NEMESIS_SEED", "1,2"))
SECONDS = int(os.environ.get("KESTO_NEMESIS_SECONDS", "60"))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("bus", ["mqtt", "rabbit"])
def test_compound_faults(tmp_path, bus, seed):
    harness.run(tmp_path, bus, seed, SECONDS)
