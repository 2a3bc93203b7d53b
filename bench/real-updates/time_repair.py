#!/usr/bin/env python3
"""What one `oakhollow-anchors --repair` run of many signatures costs, whole, under Wine.

For each pair of consecutive releases that evaluate.py measures (or those --only names), plain-byte
signatures are made at the entries of `--count` functions the older release exports (a fixed random
draw, the same every run), and the newer release is repaired with them in one run, against the older:
mapping both builds, indexing and matching them, placing and signing every site, and checking every
proposal. Each pair's line gives the run's seconds, best of `--rounds` runs.

usage: time_repair.py [--tool <oakhollow-anchors.exe>] [--cache <folder>] [--count <n>] [--rounds <n>]
                      [--only <text>]
Exit status: 0 done (or skipped: the registry can't be reached), 2 a fetch, a file or a run failed.
"""

import argparse
import os
import random
import sys
import tempfile

import evaluate


def signatures_of(older_path, count):
    pe = evaluate.PeFile(older_path)
    exports = pe.exports()
    names = sorted(exports)
    random.Random(1).shuffle(names)
    code = pe.code()
    signatures = []
    for name in names:
        signature = evaluate.plain_signature(pe, code, exports[name])
        if signature:
            signatures.append(signature)
        if len(signatures) == count:
            break
    return signatures


def main():
    parser = argparse.ArgumentParser(description="Times one --repair run of many signatures per pair.")
    parser.add_argument("--tool", default=os.path.join(evaluate.CHECKOUT, "build", "windows", "bin",
                                                       "oakhollow-anchors.exe"))
    parser.add_argument("--cache", default=os.path.join(evaluate.CHECKOUT, "build", "real-updates"))
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only", default="")
    options = parser.parse_args()
    if not evaluate.registry_reachable(evaluate.PROGRAMS[0]["package"]):
        print("time_repair: the npm registry can't be reached; skipped")
        return 0
    os.makedirs(options.cache, exist_ok=True)
    try:
        with tempfile.TemporaryDirectory(dir=options.cache) as work:
            for program in evaluate.PROGRAMS:
                for older, newer in zip(program["releases"], program["releases"][1:]):
                    if options.only and options.only not in program["name"] and options.only != older:
                        continue
                    older_path, _ = evaluate.fetch(program, older, options.cache)
                    newer_path, _ = evaluate.fetch(program, newer, options.cache)
                    signatures = signatures_of(older_path, options.count)
                    listing = os.path.join(work, "signatures.txt")
                    with open(listing, "w") as f:
                        f.writelines(f"s{k}: {signature}\n" for k, signature in enumerate(signatures))
                    arguments = [evaluate.windows_path(newer_path), "--repair", evaluate.windows_path(older_path),
                                 "--signatures", evaluate.windows_path(listing)]
                    seconds = min(evaluate.run_tool(options.tool, arguments)[1] for _ in range(options.rounds))
                    print(f"{program['name']} {older} → {newer}: {seconds:.2f} s for {len(signatures)} signatures",
                          flush=True)
    except evaluate.Failure as failure:
        print(f"time_repair: {failure}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
