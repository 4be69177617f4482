"""The systemd unit under deploy/ and the OpenWrt package's procd init script."""
import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT, VUMOQ_BIN, free_port
from procd import INIT, run_init
import unit_sandbox

DEPLOY = os.path.join(ROOT, "deploy")
UNIT = os.path.join(DEPLOY, "vumoq.service")
BUILD_DIR = os.environ.get("VUMOQ_BUILD_DIR", os.path.dirname(VUMOQ_BIN))


def unit_settings():
    """[(section, key, value)] of the unit file."""
    return unit_sandbox.unit_settings(UNIT)


def unit_value(section, key):
    values = [v for s, k, v in unit_settings() if (s, k) == (section, key)]
    assert len(values) == 1, "%s= must be set once in [%s]" % (key, section)
    return values[0]


def unit_command(options=None):
    """ExecStart= with $VUMOQ_OPTIONS as the unit's Environment= gives it, or as
    `options` (the text of /etc/default/vumoq's VUMOQ_OPTIONS) replaces it."""
    env = dict(shlex.split(v)[0].split("=", 1) for s, k, v in unit_settings() if (s, k) == ("Service", "Environment"))
    if options is not None:
        env["VUMOQ_OPTIONS"] = options
    out = []
    for word in shlex.split(unit_value("Service", "ExecStart")):
        # systemd splits an unbraced $VAR at white space into words
        out += env.get(word[1:], "").split() if word.startswith("$") else [word]
    return out


def init_command(tmp_path):
    """The command procd is given with the shipped UCI configuration."""
    cmd = run_init(tmp_path).command()
    assert cmd
    return cmd


def test_init_script_parses():
    p = subprocess.run(["sh", "-n", INIT], stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr


def test_unit_passes_systemd_analyze_verify(tmp_path):
    tool = shutil.which("systemd-analyze")
    if not tool:
        pytest.skip("systemd-analyze is not installed")
    with open(UNIT) as f:
        text = f.read()
    cmd = unit_command()
    # verify checks that the program exists: point it at the binary under test
    unit = tmp_path / "vumoq.service"
    assert ("ExecStart=" + cmd[0] + " ") in text
    unit.write_text(text.replace("ExecStart=" + cmd[0] + " ", "ExecStart=" + VUMOQ_BIN + " "))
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
def test_supervised_command_stays_in_the_foreground(supervisor, start_daemon, store, redis_server, tmp_path):
    cmd = unit_command() if supervisor == "systemd" else init_command(tmp_path)
    assert os.path.basename(cmd[0]) == "vumoq"
    port = free_port()
    # The supervisor's command line as written, on a free port and the private
    # store (later options win).
    # (procd's --use-syslog left out: the log stays on standard error, where
    # the test reads it, and out of the host's system log.)
    args = [a for a in cmd[1:] if a != "--use-syslog"]
    d = start_daemon(args=args + ["--port", str(port), "--redis-unixsocket", redis_server.sock],
                     default_args=False, port=port)
    # A daemon that detached would have ended here, leaving the supervisor
    # with a finished main process and its log in the system log.
    assert d.alive(), d.log()
    assert d.request("GET", "/api/events").status == 200
    assert "(INFO): Listening on 127.0.0.1:%d\n" % port in d.log()


def exposure(unit_path):
    """systemd-analyze's overall exposure figure of a unit file (0 to 10)."""
    tool = shutil.which("systemd-analyze")
    if not tool:
        pytest.skip("systemd-analyze is not installed")
    p = subprocess.run([tool, "security", "--offline=true", "--no-pager", unit_path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, cwd="/")
    out = p.stdout.decode("utf-8", "replace")
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+) ", out)
    assert m, out
    return float(m.group(1)), out


def test_unit_is_sandboxed():
    figure, out = exposure(UNIT)
    assert figure <= 2.5, out
    # no privilege at all: its own user, no capability
    assert unit_value("Service", "DynamicUser") == "yes"
    assert unit_value("Service", "CapabilityBoundingSet") == ""
    assert unit_value("Service", "ProtectSystem") == "strict"
    assert unit_value("Service", "RestrictAddressFamilies").split() == ["AF_UNIX", "AF_INET", "AF_INET6"]

