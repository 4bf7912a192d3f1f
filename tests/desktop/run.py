#!/usr/bin/python3
"""Runs one desktop scenario: the real programs of the build on virtual
displays, driven by real input and read as a person reads the screen.

  run.py SCENARIO --bin BUILD/bin --source SOURCE_DIR --artifacts DIR
"""

import argparse
import importlib
import os
import shutil
import sys
import time
import traceback

# The source tree stays as it was checked out: no compiled modules in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desk.scenario import Scenario  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario")
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    module = importlib.import_module(f"scenarios.{args.scenario}")
    artifacts = os.path.join(args.artifacts, args.scenario)
    shutil.rmtree(artifacts, ignore_errors=True)
    started = time.monotonic()
    s = Scenario(args.scenario, os.path.abspath(args.bin), os.path.abspath(args.source), artifacts)
    failed = True
    try:
        module.run(s)
        failed = False
    except Exception:
        traceback.print_exc()
        for p in s.people.values():
            print(f"--- {p.login}'s accessible tree ---")
            print(p.describe())
    finally:
        s.close(failed=failed)
    took = time.monotonic() - started
    print(f"{args.scenario}: {'FAILED' if failed else 'passed'} in {took:.1f} s; "
          f"pictures and logs in {artifacts}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
