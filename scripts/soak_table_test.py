#!/usr/bin/env python3
"""The soak's memory rule on series of vca-host's resident size: allocator settling passes,
growth that does not settle fails. Run by ctest (soak_memory_rule), or:
    python3 -m unittest -v scripts/soak_table_test.py"""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_table  # noqa: E402

INTERVAL = 10  # vca-host samples its resident size every 10 s
MIB = 1024.0


def series(minutes, growth_per_minute, start_mib=100.0, jitter_kib=0.0, steps=(), seed=1):
    """Resident sizes in KiB every INTERVAL seconds over `minutes`: growth_per_minute(minute) MiB
    spread evenly over each minute, plus a seeded jitter and one-off steps [(second, KiB)]."""
    rng = random.Random(seed)
    samples = []
    level = start_mib * MIB
    for i in range(minutes * 60 // INTERVAL + 1):
        t = i * INTERVAL
        if i > 0:
            level += growth_per_minute((t - INTERVAL) // 60) * MIB * INTERVAL / 60
        step = sum(kib for at, kib in steps if t >= at)
        samples.append(int(level + step + rng.uniform(-jitter_kib, jitter_kib)))
    return samples


def windows_of(per_window_mib, window_minutes):
    """growth_per_minute for growth given per window of `window_minutes`."""
    return lambda minute: per_window_mib[min(minute // window_minutes, len(per_window_mib) - 1)] / window_minutes


# The 30-minute ASan soak of 200 cameras that the former rule failed: per 5-minute window
# +12.2, +3.1, +2.1, +1.4, +0.9 MiB at a constant restart rate (the sixth window continues
# the decay), LeakSanitizer clean at exit.
ASAN_30_MIN = windows_of([12.2, 3.1, 2.1, 1.4, 0.9, 0.6], 5)
# The 10-minute ASan soak written down in fuzz/README.md: about +3 MiB at each restart round
# (one a minute) until the eighth minute, 112 -> 125 MiB, then flat.
ASAN_10_MIN = lambda minute: [3.0, 2.0, 2.0, 1.6, 1.4, 1.2, 1.0, 0.8][minute] if minute < 8 else 0.0  # noqa: E731
RESTARTS_PER_MINUTE = 15  # 200 cameras, a tenth of the ~150 started ones restarted every minute


def leak(per_restart_kib):
    return lambda minute: per_restart_kib * RESTARTS_PER_MINUTE / MIB


def plus(a, b):
    return lambda minute: a(minute) + b(minute)


class MemoryRule(unittest.TestCase):
    def test_settling_passes_and_growth_that_does_not_settle_fails(self):
        cases = [
            # (why, minutes, growth per minute, jitter KiB, steps, passes, verdict word)
            ("30-minute ASan run, settling", 30, ASAN_30_MIN, 256, (), True, None),
            ("slower settling, halving from third to third", 30, windows_of([20, 8, 5, 3.2, 2.0, 1.3], 5), 256, (),
             True, "settling"),
            ("10-minute ASan run, flat after minute 8", 10, ASAN_10_MIN, 256, (), True, None),
            ("settled, with jitter and one allocator step", 30, lambda m: 0.0, 384, ((1500, 1024),), True, "flat"),
            ("leak of 1 KiB per restart on a settled run", 30, leak(1), 256, (), True, "flat"),
            # A steady leak grows as fast in the last third as in the middle one.
            ("leak of 32 KiB per restart, nothing settling", 30, leak(32), 256, (), False, "growing"),
            # Within 10 minutes, a leak shows beside settling only when it outgrows it.
            ("leak of 256 KiB per restart under the 10-minute settling", 10, plus(ASAN_10_MIN, leak(256)), 256, (),
             False, "growing"),
            ("leak of 32 KiB per restart under the 30-minute settling", 30, plus(ASAN_30_MIN, leak(32)), 256, (),
             False, "growing"),
            # The settling stops but the memory keeps rising at its last pace.
            ("growth that levels off at 1 MiB a minute", 30, lambda m: max(1.0, 6.0 - m), 256, (), False, "growing"),
        ]
        for why, minutes, growth, jitter, steps, passes, word in cases:
            with self.subTest(why):
                samples = series(minutes, growth, jitter_kib=jitter, steps=steps)
                seconds = minutes * 60
                passed, shown, name = soak_table.memory_verdict(
                    samples, INTERVAL, seconds, RESTARTS_PER_MINUTE * minutes)
                self.assertEqual(passed, passes, f"{why}: {shown}")
                self.assertIn("slope of the last third", name)
                if word:
                    self.assertTrue(shown.endswith(word), f"{why}: {shown}")

    def test_a_short_run_is_held_to_the_loose_bound_only(self):
        # 60 s, as the test command runs it: all warm-up, no trend to judge. Recorded with
        # VCA_SOAK_TREES=asan scripts/soak.sh 40 60 (8 restarts).
        recorded = [43688, 82296, 81772, 82332, 85932, 87360, 89564]
        passed, shown, name = soak_table.memory_verdict(recorded, INTERVAL, 60, 8)
        self.assertTrue(passed, shown)
        self.assertIn("short run", name)
        doubling = series(1, lambda m: 0.0, steps=((40, 100 * 1024),))
        passed, shown, _ = soak_table.memory_verdict(doubling, INTERVAL, 60, 8)
        self.assertFalse(passed, shown)

    def test_too_few_samples_fail(self):
        self.assertFalse(soak_table.memory_verdict([], INTERVAL, 600, 100)[0])
        self.assertFalse(soak_table.memory_verdict([100 * 1024], INTERVAL, 600, 100)[0])

    def test_window_growth_adds_up_to_the_whole_growth(self):
        samples = series(30, ASAN_30_MIN)
        growth = soak_table.window_growth(samples, INTERVAL, 300)
        self.assertEqual(len(growth), 6)
        self.assertEqual(sum(growth), samples[-1] - samples[0])
        for got, recorded in zip(growth, [12.2, 3.1, 2.1, 1.4, 0.9, 0.6]):
            self.assertAlmostEqual(got / MIB, recorded, delta=0.05)


if __name__ == "__main__":
    unittest.main()
