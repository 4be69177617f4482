"""The OpenWrt package's procd init script, run off the router: its start_service and
service_triggers with the UCI and procd functions replaced by the stand-ins of
tests/fixtures/openwrt_functions.sh, on a configuration written by the test."""
import os
import subprocess

from conftest import ROOT

PACKAGE = os.path.join(ROOT, "packaging", "openwrt", "vumoq")
INIT = os.path.join(PACKAGE, "files", "vumoq.init")
CONFIG = os.path.join(PACKAGE, "files", "vumoq.config")
STANDINS = os.path.join(ROOT, "tests", "fixtures", "openwrt_functions.sh")

HARNESS = r'''
. "$STANDINS"
. "$INIT"
# The address for the CGI bridge goes into the test's directory.
ADDRESS_DIR=$ADDRESS_DIR_UNDER_TEST
echo "USE_PROCD=$USE_PROCD"
start_service
echo "start_service=$?"
service_triggers
'''


class InitRun:
    def __init__(self, proc, address_dir):
        self.stdout = proc.stdout.decode()
        self.stderr = proc.stderr.decode()
        self.records = [line.split("\037") for line in self.stdout.splitlines()]
        self.status = int(next(r[0].split("=")[1] for r in self.records if r[0].startswith("start_service=")))
        path = os.path.join(address_dir, "fcgi-address")
        self.address = open(path).read() if os.path.exists(path) else None

    def calls(self, name):
        return [r[1:] for r in self.records if r[0] == name]

    def params(self):
        """{param: [values]} of the instance, command with its appended words."""
        out = {}
        for r in self.records:
            if r[0] == "set_param":
                out[r[1]] = r[2:]
            elif r[0] == "append_param":
                out[r[1]] = out.get(r[1], []) + r[2:]
        return out

    def command(self):
        return self.params().get("command")


def run_init(tmp_path, config_text=None):
    """start_service and service_triggers on `config_text` as /etc/config/vumoq
    (the shipped file when None)."""
    etc = tmp_path / "etc-config"
    etc.mkdir(exist_ok=True)
    if config_text is None:
        with open(CONFIG) as f:
            config_text = f.read()
    (etc / "vumoq").write_text(config_text)
    run_dir = tmp_path / "run-vumoq"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "UCI_CONFIG_DIR": str(etc), "STANDINS": STANDINS,
           "INIT": INIT, "ADDRESS_DIR_UNDER_TEST": str(run_dir)}
    p = subprocess.run(["sh", "-c", HARNESS], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=30)
    assert p.returncode == 0, p.stderr
    return InitRun(p, str(run_dir))
