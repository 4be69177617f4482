"""The systemd unit and the OpenWrt procd init script under deploy/."""
import os
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT, VUMOQ_BIN, free_port

DEPLOY = os.path.join(ROOT, "deploy")
UNIT = os.path.join(DEPLOY, "vumoq.service")
INIT = os.path.join(DEPLOY, "vumoq.init")
BUILD_DIR = os.environ.get("VUMOQ_BUILD_DIR", os.path.dirname(VUMOQ_BIN))


def unit_settings():
    """[(section, key, value)] of the unit file, continuation lines joined."""
    out, section = [], None
    with open(UNIT) as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        k, _, v = line.partition("=")
        out.append((section, k.strip(), v.strip()))
    return out


def unit_value(section, key):
    values = [v for s, k, v in unit_settings() if (s, k) == (section, key)]
    assert len(values) == 1, "%s= must be set once in [%s]" % (key, section)
    return values[0]


def unit_command():
    return shlex.split(unit_value("Service", "ExecStart"))


def procd_calls():
    """What start_service hands to procd, with procd's functions recorded by stand-ins."""
    harness = r'''
procd_open_instance() { echo "open"; }
procd_close_instance() { echo "close"; }
procd_set_param() { printf '%s' "$1"; shift; for a in "$@"; do printf '\037%s' "$a"; done; echo; }
. "$1"
echo "USE_PROCD=$USE_PROCD"
start_service
'''
    p = subprocess.run(["sh", "-c", harness, "sh", INIT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    assert p.stderr == b""
    return [line.split("\037") for line in p.stdout.decode().splitlines()]


def init_command():
    cmds = [c[1:] for c in procd_calls() if c[0] == "command"]
    assert len(cmds) == 1
    return cmds[0]


def test_init_script_parses():
    p = subprocess.run(["sh", "-n", INIT], stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr


def test_init_script_hands_procd_a_supervised_instance():
    calls = procd_calls()
    assert ["USE_PROCD=1"] in calls
    names = [c[0] for c in calls if c[0] not in ("USE_PROCD=1",)]
    assert names[0] == "open" and names[-1] == "close"
    params = {c[0]: c[1:] for c in calls}
    assert "respawn" in params
    # the log goes to the system log: procd relays both streams to logd
    assert params["stdout"] == ["1"] and params["stderr"] == ["1"]


def test_unit_passes_systemd_analyze_verify(tmp_path):
    tool = shutil.which("systemd-analyze")
    if not tool:
        pytest.skip("systemd-analyze is not installed")
    with open(UNIT) as f:
        text = f.read()
    cmd = unit_command()
    # verify checks that the program exists: point it at the binary under test
    unit = tmp_path / "vumoq.service"
    unit.write_text(text.replace("ExecStart=" + cmd[0], "ExecStart=" + VUMOQ_BIN))
    # ... and looks up Documentation=man:vumoq(8): the page built beside it
    argv, env = [tool, "verify"], dict(os.environ)
    page = os.path.join(BUILD_DIR, "vumoq.8")
    if os.path.exists(page):
        os.makedirs(tmp_path / "man" / "man8")
        shutil.copy(page, tmp_path / "man" / "man8" / "vumoq.8")
        env["MANPATH"] = str(tmp_path / "man")
    else:
        argv.append("--man=no")
    p = subprocess.run(argv + [str(unit)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = p.stdout.decode()
    # Problems in the unit itself (an unknown value is only a warning, with
    # status 0) are reported on lines that name it.
    assert p.returncode == 0 and "vumoq" not in out, out


@pytest.mark.parametrize("supervisor", ["systemd", "procd"])
def test_supervised_command_stays_in_the_foreground(supervisor, start_daemon, store, redis_server):
    cmd = unit_command() if supervisor == "systemd" else init_command()
    assert os.path.basename(cmd[0]) == "vumoq"
    port = free_port()
    # The supervisor's command line as written, on a free port and the private
    # store (later options win).
    d = start_daemon(args=cmd[1:] + ["--port", str(port), "--redis-unixsocket", redis_server.sock],
                     default_args=False, port=port)
    # A daemon that detached would have ended here, leaving the supervisor
    # with a finished main process and its log in the system log.
    assert d.alive(), d.log()
    assert d.request("GET", "/api/events").status == 200
    assert "(INFO): Listening on 127.0.0.1:%d\n" % port in d.log()
