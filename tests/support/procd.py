"""The OpenWrt package's procd init script, run off the router: its start_service and
service_triggers with the UCI and procd functions replaced by the stand-ins of
tests/fixtures/openwrt_functions.sh, on a configuration written by the test.
VUMOQ_INIT_SHELL names the shell (default sh; "busybox sh" is the router's)."""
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
# What the script writes for the web servers goes into the test's directory.
RUN_DIR=$RUN_DIR_UNDER_TEST
NGINX_TEMPLATE=$NGINX_TEMPLATE_UNDER_TEST
NGINX_LOCATIONS=$NGINX_LOCATIONS_UNDER_TEST
NGINX_INIT=$NGINX_INIT_UNDER_TEST
if [ -n "$UNCHECKED" ]; then
	# The command line the settings give when nothing refuses them.
	vumoq_check_settings() { return 0; }
	_uci_valid() { return 0; }
fi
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
        def text(path):
            return open(path).read() if os.path.exists(path) else None
        self.address = text(os.path.join(address_dir, "fcgi-address"))
        self.allow_hosts = text(os.path.join(address_dir, "allow-hosts"))
        self.nginx_locations = text(os.path.join(address_dir, "nginx", "vumoq.locations"))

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


def run_init(tmp_path, config_text=None, unchecked=False, nginx_template=None):
    """start_service and service_triggers on `config_text` as /etc/config/vumoq
    (the shipped file when None). `unchecked`: with every check of the settings
    passing, for the command line they would give. `nginx_template`: the
    template vumoq-nginx installs (none installed when None); the location
    made from it is InitRun.nginx_locations, and a reload of nginx is recorded
    as "nginx_reload"."""
    etc = tmp_path / "etc-config"
    etc.mkdir(exist_ok=True)
    if config_text is None:
        with open(CONFIG) as f:
            config_text = f.read()
    (etc / "vumoq").write_text(config_text)
    run_dir = tmp_path / "run-vumoq"
    for old in ("fcgi-address", "allow-hosts"):
        if (run_dir / old).exists():
            (run_dir / old).unlink()
    (run_dir / "nginx").mkdir(parents=True, exist_ok=True)
    template = run_dir / "nginx.locations.in"
    if nginx_template is not None:
        template.write_text(nginx_template)
    nginx_init = run_dir / "nginx-init"
    nginx_init.write_text("#!/bin/sh\nprintf 'nginx_%s\\n' \"$1\"\n")
    nginx_init.chmod(0o755)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "UCI_CONFIG_DIR": str(etc), "STANDINS": STANDINS,
           "INIT": INIT, "RUN_DIR_UNDER_TEST": str(run_dir), "UNCHECKED": "1" if unchecked else "",
           "NGINX_TEMPLATE_UNDER_TEST": str(template) if nginx_template is not None else str(run_dir / "none"),
           "NGINX_LOCATIONS_UNDER_TEST": str(run_dir / "nginx" / "vumoq.locations"),
           "NGINX_INIT_UNDER_TEST": str(nginx_init), "TMPDIR": str(tmp_path)}
    p = subprocess.run(os.environ.get("VUMOQ_INIT_SHELL", "sh").split() + ["-c", HARNESS], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=30)
    assert p.returncode == 0, p.stderr
    return InitRun(p, str(run_dir))
