"""Figures that the long-running tests report, printed at the end of the pytest run; and their scale.

A test takes the `figures` fixture (import it into the test module) and calls
it with one line of text. The lines are printed in a "figures" section after
the run, and, when VUMOQ_FIGURES names a file, appended to it too (scripts/stress
prints that file at the end). VUMOQ_STRESS=1 selects the long versions.
"""
import os

import pytest

STRESS = os.environ.get("VUMOQ_STRESS") == "1"
SANITIZED = os.environ.get("VUMOQ_SANITIZED") == "1"

_lines = []


def scaled(short, long):
    """`short` in the every-run version, `long` under VUMOQ_STRESS=1."""
    return long if STRESS else short


class _Summary:
    def pytest_terminal_summary(self, terminalreporter):
        if _lines:
            terminalreporter.section("figures")
            for line in _lines:
                terminalreporter.write_line(line)


def report(line):
    line = ("(sanitizers) " if SANITIZED else "") + line
    _lines.append(line)
    path = os.environ.get("VUMOQ_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


@pytest.fixture(scope="session")
def figures(request):
    """report(line): one line of figures for the end of the run."""
    pm = request.config.pluginmanager
    if not pm.has_plugin("vumoq-figures"):
        pm.register(_Summary(), "vumoq-figures")
    return report
