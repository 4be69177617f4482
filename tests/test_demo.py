"""scripts/demo, on the daemon under test: the URL only once the API answers
through nginx, and a daemon or an nginx that is not up ends it with their
logs and a non-zero status."""
import os
import re
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import ROOT, SANDBOXED, VUMOQ_BIN

DEMO = os.path.join(ROOT, "scripts", "demo")

pytestmark = pytest.mark.skipif(SANDBOXED, reason="the demo runs the daemon outside the unit's sandbox")


def demo(on_start=None):
    env = dict(os.environ, VUMOQ_BIN=VUMOQ_BIN)
    env.pop("VUMOQ_DEMO_ON_START", None)
    if on_start:
        env["VUMOQ_DEMO_ON_START"] = on_start
    return subprocess.Popen([DEMO], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True)


def finish(p, timeout=60):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        raise AssertionError("the demo did not end: %s%s" % (out.decode(), err.decode()))
    return out.decode(), err.decode()


def work_dir(text):
    m = re.search(r"(/tmp/vumoq-demo\.\w+)/", text)
    return m and m.group(1)


@pytest.mark.parametrize("on_start,down,log_line", [
    # the daemon killed once it listened, before the check through nginx
    ("kill -KILL $1", "the daemon is not running", "(INFO): Listening on 127.0.0.1:"),
    # nginx stopped the same way
    ("kill -TERM $2", "nginx is not running", "[notice]"),
])
def test_demo_fails_with_the_logs_when_a_part_is_down(on_start, down, log_line):
    p = demo(on_start)
    out, err = finish(p)
    assert p.returncode == 1, out + err
    assert "Open http" not in out
    assert "demo: %s" % down in err
    assert log_line in err, err
    assert out.rstrip().endswith("demo stopped")


def test_demo_gives_the_url_once_the_api_answers_and_stops_whole():
    p = demo()
    lines = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = p.stdout.readline().decode()
        if not line:
            break
        lines.append(line)
        if line.startswith("Open http"):
            break
    try:
        url = re.match(r"Open (http://127\.0\.0\.1:\d+/vumoq/) in a browser", lines[-1] if lines else "")
        assert url, "".join(lines) + p.stderr.read1().decode()
        base = url.group(1)[:-len("vumoq/")]
        with urllib.request.urlopen(base + "cgi-bin/vumoq/api/health", timeout=20) as r:
            assert r.status == 200
        with urllib.request.urlopen(base, timeout=20) as r:  # / leads to the page
            assert r.url == url.group(1) and b'name="vumoq-api"' in r.read()
    finally:
        os.kill(p.pid, signal.SIGTERM)
    out = p.stdout.read().decode()  # what follows the URL, up to the end
    assert p.wait(60) == 0
    assert out.rstrip().endswith("demo stopped")
    work = work_dir(out)  # "The daemon's log: WORK/vumoq.log"
    assert work and not os.path.exists(work)
