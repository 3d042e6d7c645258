"""The nemesis's schedule: a pure function of the seed and the length of the fault phase.

Each step starts at a time (seconds from the start of the fault phase) and holds its fault for
a while; the generator keeps two steps off one target at once (one instance, the broker, the
store, Redis, the platform), so every step can heal what it broke, while steps on different
targets overlap: that is where the compound faults come from.
"""
import random

INSTANCES = ("a", "b")
KINDS = ("kill", "term", "broker", "pause_store", "redis", "platform_500", "clock_shift")


def make(seed, seconds):
    """The steps for `seed` over `seconds` of faults: a list of dicts with "at", "kind",
    "target" and the kind's own values; the same arguments give the same list."""
    rng = random.Random(seed)
    busy = {}  # target → time it is free again
    steps = []
    t = rng.uniform(2.0, 4.0)
    while t < seconds:
        kind = rng.choice(KINDS)
        step = {"at": round(t, 1), "kind": kind}
        if kind in ("kill", "term", "clock_shift"):
            step["target"] = rng.choice(INSTANCES)
            step["down"] = round(rng.uniform(0.5, 3.0), 1)
            hold = step["down"] + 8.0  # the restart's own start-up
        elif kind == "broker":
            step["target"] = "broker"
            hold = 10.0
        elif kind == "pause_store":
            step["target"] = "store"
            step["down"] = hold = round(rng.uniform(2.0, 6.0), 1)
        elif kind == "redis":
            step["target"] = "redis"
            step["down"] = hold = round(rng.uniform(1.0, 5.0), 1)
        else:  # platform_500, with half the time an instance restarted within the outage
            step["target"] = "platform"
            step["down"] = hold = round(rng.uniform(5.0, 15.0), 1)
            if rng.random() < 0.5:
                step["restart"] = rng.choice(INSTANCES)
        targets = [step["target"]] + ([step["restart"]] if "restart" in step else [])
        if all(busy.get(x, 0.0) <= t for x in targets):
            for x in targets:
                busy[x] = t + hold
            steps.append(step)
        t += rng.uniform(2.0, 6.0)
    return steps


def describe(steps):
    lines = []
    for s in steps:
        extra = " ".join("%s=%s" % (k, s[k]) for k in ("down", "restart") if k in s)
        lines.append("  t=%5.1fs %-12s %-8s %s" % (s["at"], s["kind"], s["target"], extra))
    return "\n".join(lines)


def parse_seeds(text):
    """"7", "1,5,9" or "1-20" (and mixtures: "1-3,9") → list of seeds."""
    seeds = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part[1:]:
            lo, hi = part.split("-", 1)
            seeds.extend(range(int(lo), int(hi) + 1))
        else:
            seeds.append(int(part))
    return seeds
