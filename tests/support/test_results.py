"""What ./dev test says of a build folder's test run, from the JUnit file that
CTest wrote there (Testing/results.xml): counts in which a skipped test is
never a passed one, and why each skipped test was skipped, in its own words.

    test_results.py totals BUILD      one build's counts
    test_results.py end BUILD...      the builds' counts together, then a line
                                      for each test, and each QtTest case of
                                      a test that passed, that was skipped

Python's standard library only.
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The line a skipped test of ours ends with: "board_e2e: SKIP: <why>".
OWN_SKIP = re.compile(r"^\S+: SKIP: (.*)$")
# QtTest's line for a skipped case: "SKIP   : TestFetch::burst(fast page) <why>".
QTEST_SKIP = re.compile(r"^SKIP   : (\w+::\w+\(.*?\)) (.*)$")


def results(build):
    path = os.path.join(build, "Testing", "results.xml")
    try:
        return ElementTree.parse(path).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        sys.exit("%s: no test results: %s" % (build, error))


def counts(builds):
    passed = failed = skipped = 0
    for build in builds:
        for case in results(build):
            status = case.get("status")
            if status == "run":
                passed += 1
            elif status in ("notrun", "disabled"):
                skipped += 1
            else:
                failed += 1
    return "%d passed, %d failed, %d skipped" % (passed, failed, skipped)


def skips(builds):
    """A line for each test skipped, and each skipped case of a test that ran."""
    lines = []
    for build in builds:
        for case in results(build):
            where = "%s/%s" % (build, case.get("name"))
            output = (case.findtext("system-out") or "").splitlines()
            if case.get("status") in ("notrun", "disabled"):
                own = [m.group(1) for m in map(OWN_SKIP.match, output) if m]
                said = [line.strip() for line in output if line.strip()]
                marker = case.find("skipped")
                why = (own[-1] if own else said[-1] if said
                       else marker.get("message") if marker is not None else "it said nothing")
                lines.append("skipped %s: %s" % (where, why))
            elif case.get("status") == "run":
                for m in filter(None, map(QTEST_SKIP.match, output)):
                    lines.append("skipped %s, case %s: %s" % (where, m.group(1), m.group(2)))
    return lines


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("totals", "end"):
        sys.exit(__doc__.split("\n\n")[1])
    builds = sys.argv[2:]
    if sys.argv[1] == "totals":
        print("%s: %s" % (builds[0], counts(builds)))
        return
    print("tests: %s" % counts(builds))
    for line in skips(builds):
        print(line)


if __name__ == "__main__":
    main()
