#!/usr/bin/env python3
"""Tests of what evaluate.py decides by itself, without the tool, Wine or the registry: the plain-byte
signatures and the sites that have one right answer."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402


class FlatImage:
    """A stand-in for a PE file whose file offsets are its RVAs: the two calls plain_signature makes."""

    def __init__(self, sections):
        self.data = b"".join(sections)
        self.sections = []
        start = 0
        for section in sections:
            self.sections.append((start, section))
            start += len(section)

    def offset_of(self, rva):
        return rva


def slow_plain_signature(image, code, rva, longest=64, shortest=8):
    """The obvious version: the first length from 8 to 64 whose bytes occur exactly once in the code
    sections (counted in each section apart), if the 64 bytes do."""
    wanted = image.data[rva : rva + longest]

    def count(needle):
        places = 0
        for _, section in code:
            at = section.find(needle)
            while at >= 0:
                places += 1
                at = section.find(needle, at + 1)
        return places

    if len(wanted) < longest or count(wanted) != 1:
        return None
    for length in range(shortest, longest + 1):
        if count(wanted[:length]) == 1:
            return " ".join("%02X" % b for b in wanted[:length])
    return None


class PlainSignature(unittest.TestCase):
    def test_agrees_with_the_slow_search_on_seeded_code_with_repeats(self):
        rng = random.Random(41)
        for case in range(40):
            # Few distinct byte values and copied runs, so that prefixes repeat at every length.
            alphabet = bytes(rng.sample(range(256), rng.choice([2, 3, 16])))
            pieces = [bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 90))) for _ in range(6)]
            sections = [b"".join(rng.choice(pieces) for _ in range(rng.randint(2, 8))) for _ in range(rng.randint(1, 2))]
            image = FlatImage(sections)
            code = [(start, section) for start, section in image.sections]
            for rva in rng.sample(range(len(image.data)), min(25, len(image.data))):
                with self.subTest(case=case, rva=rva):
                    self.assertEqual(
                        evaluate.plain_signature(image, code, rva), slow_plain_signature(image, code, rva)
                    )

    def test_a_run_across_two_sections_counts_in_neither(self):
        first, second = bytes(range(100, 140)), bytes(range(140, 240))
        image = FlatImage([first, second])
        code = image.sections
        # From 20 on, 64 bytes cross into the second section: they occur in no section, so no signature.
        self.assertIsNone(evaluate.plain_signature(image, code, 20))
        self.assertEqual(evaluate.plain_signature(image, code, 40), " ".join("%02X" % b for b in second[:8]))


class CommonFunctions(unittest.TestCase):
    CASES = [
        # (older exports, newer exports, sites, names left out)
        ({"a": 1, "b": 2}, {"a": 5, "b": 6}, ["a", "b"], 0),
        ({"a": 1, "gone": 2}, {"a": 5, "new": 6}, ["a"], 0),
        # Aliases (or functions folded into one) that stay together: one site, the first name.
        ({"b": 1, "a": 1, "c": 3}, {"b": 7, "a": 7, "c": 9}, ["a", "c"], 0),
        # Folded in the older release, apart in the newer: neither is the one right answer.
        ({"a": 1, "b": 1, "c": 3}, {"a": 7, "b": 8, "c": 9}, ["c"], 2),
        # Apart in the older release, folded in the newer: both are right at the one address.
        ({"a": 1, "b": 2}, {"a": 7, "b": 7}, ["a", "b"], 0),
        # Names the tool's output can't carry.
        ({"a b": 1, "a:b": 2, "?f@@YAXXZ": 3}, {"a b": 5, "a:b": 6, "?f@@YAXXZ": 7}, ["?f@@YAXXZ"], 0),
    ]

    def test_each_site_has_one_right_answer(self):
        for older, newer, sites, left_out in self.CASES:
            with self.subTest(older=older, newer=newer):
                self.assertEqual(evaluate.common_functions(older, newer), (sites, left_out))


class Sample(unittest.TestCase):
    def test_the_seed_and_the_pair_fix_the_pick(self):
        names = [f"f{n:04d}" for n in range(1000)]
        pick = evaluate.random_sample(names, 50, 7, "DuckDB 1.5.0")
        self.assertEqual(pick, evaluate.random_sample(names, 50, 7, "DuckDB 1.5.0"))
        self.assertEqual(pick, sorted(pick))
        self.assertEqual(len(set(pick)), 50)
        self.assertNotEqual(pick, evaluate.random_sample(names, 50, 8, "DuckDB 1.5.0"))
        self.assertNotEqual(pick, evaluate.random_sample(names, 50, 7, "DuckDB 1.5.2"))
        self.assertEqual(evaluate.random_sample(names[:20], 50, 7, "DuckDB 1.5.0"), names[:20])


if __name__ == "__main__":
    unittest.main()
