"""The OpenWrt package: the command line procd gets from each UCI configuration, what
fails validation, the supervision settings, the package Makefile, and that every shell
file of the repository parses."""
import os
import re
import socket
import subprocess

import pytest

from conftest import ROOT, free_port, port_answers, wait_for
from procd import CONFIG, INIT, PACKAGE, run_init

DEFAULTS = ["--use-syslog", "--log-level", "6", "--uri-prefix", "/cgi-bin/vumoq", "--workers", "2"]
STORE_TCP = ["--redis-server", "127.0.0.1", "--redis-port", "6379", "--redis-timeout", "3000"]


def config(**options):
    lines = ["config vumoq 'main'"]
    lines += ["\toption %s '%s'" % (k, v) for k, v in options.items()]
    return "\n".join(lines) + "\n"


COMMANDS = [
    ("shipped file", None,
     DEFAULTS + ["--host", "127.0.0.1", "--port", "9000"] + STORE_TCP, "127.0.0.1:9000"),
    ("empty section: the defaults", config(),
     DEFAULTS + ["--host", "127.0.0.1", "--port", "9000"] + STORE_TCP, "127.0.0.1:9000"),
    ("socket with mode and group", config(socket="/var/run/vumoq/vumoq.socket", socket_mode="0640",
                                          socket_group="www-data", port="9100"),
     DEFAULTS + ["--socket", "/var/run/vumoq/vumoq.socket", "--socket-mode", "0640", "--socket-group", "www-data"]
     + STORE_TCP, "/var/run/vumoq/vumoq.socket"),
    ("socket, default mode, no group", config(socket="/tmp/v.sock"),
     DEFAULTS + ["--socket", "/tmp/v.sock", "--socket-mode", "0660"] + STORE_TCP, "/tmp/v.sock"),
    ("store on a unix socket", config(redis_socket="/var/run/redis.sock", redis_port="6380", redis_timeout="250"),
     DEFAULTS + ["--host", "127.0.0.1", "--port", "9000", "--redis-unixsocket", "/var/run/redis.sock",
                 "--redis-timeout", "250"], "127.0.0.1:9000"),
    ("everything else set", config(host="192.168.1.1", port="8999", uri_prefix="/vq", log_level="3",
                                   redis_server="10.0.0.2", redis_port="7000"),
     ["--use-syslog", "--log-level", "3", "--uri-prefix", "/vq", "--workers", "2", "--host", "192.168.1.1",
      "--port", "8999",
      "--redis-server", "10.0.0.2", "--redis-port", "7000", "--redis-timeout", "3000"], "192.168.1.1:8999"),
    ("text with spaces stays one word", config(uri_prefix="/a b"),
     ["--use-syslog", "--log-level", "6", "--uri-prefix", "/a b", "--workers", "2", "--host", "127.0.0.1",
      "--port", "9000"]
     + STORE_TCP, "127.0.0.1:9000"),
    ("a log level beyond 7 is the daemon's 7", config(log_level="9"),
     ["--use-syslog", "--log-level", "9", "--uri-prefix", "/cgi-bin/vumoq", "--workers", "2", "--host", "127.0.0.1",
      "--port", "9000"] + STORE_TCP, "127.0.0.1:9000"),
    ("one worker: a single process", config(workers="1"),
     ["--use-syslog", "--log-level", "6", "--uri-prefix", "/cgi-bin/vumoq", "--workers", "1", "--host", "127.0.0.1",
      "--port", "9000"] + STORE_TCP, "127.0.0.1:9000"),
]


@pytest.mark.parametrize("name,text,argv,address", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_command_line_of_each_configuration(tmp_path, name, text, argv, address):
    r = run_init(tmp_path, text)
    assert r.status == 0, r.stderr
    assert r.command() == ["/usr/bin/vumoq"] + argv
    # one instance, opened and closed around its parameters
    assert r.calls("open_instance") == [[]] and r.calls("close_instance") == [[]]
    # the CGI bridge relays to where the daemon listens
    assert r.address == address + "\n"


def config_lines(options, lists=()):
    lines = ["config vumoq 'main'"]
    lines += ["\toption %s '%s'" % (k, v) for k, v in options.items()]
    lines += ["\tlist %s '%s'" % (k, v) for k, v in lists]
    return "\n".join(lines) + "\n"


def test_allowed_host_names_for_the_bridge(tmp_path):
    r = run_init(tmp_path, config_lines({}, [("allow_host", "Router.lan"), ("allow_host", "vumoq")]))
    assert r.status == 0, r.stderr
    # lower case, as browsers send them
    assert r.allow_hosts == "router.lan vumoq\n"
    assert run_init(tmp_path, config()).allow_hosts == "\n"


def test_refused_configuration_is_logged_and_not_started(tmp_path):
    for text in (config(port="0"), config(log_level="high"), config_lines({}, [("allow_host", "evil host")]),
                 "config other 'main'\n\toption port '9000'\n"):
        r = run_init(tmp_path, text)
        assert r.status != 0, text
        assert "invalid settings in /etc/config/vumoq" in r.stderr
        # in the system log as an error of the daemon's name
        log = r.calls("logger")
        assert len(log) == 1 and log[0][:4] == ["-t", "vumoq", "-p", "daemon.err"], log
        assert "not started" in log[0][4]
        assert r.calls("open_instance") == [] and r.command() is None
        assert r.address is None


def test_supervision_never_gives_up_and_reloads_on_config_changes(tmp_path):
    r = run_init(tmp_path)
    p = r.params()
    # threshold 3600 s, 5 s before each restart, retry 0: procd never stops
    # restarting, so a store that comes up late finds the API back
    assert p["respawn"] == ["3600", "5", "0"]
    assert p["stdout"] == ["1"] and p["stderr"] == ["1"]
    assert p["file"] == ["/etc/config/vumoq"]
    assert r.calls("add_reload_trigger") == [["vumoq"]]
    assert r.calls("add_validation") == [["validate_vumoq_section"]]
    # procd gets the rules themselves (validate_data prints them when no
    # section is named), not the outcome of validating a section
    rules = r.calls("validation_rules")
    assert len(rules) == 1 and rules[0][:2] == ["vumoq", "vumoq"], rules
    types = dict(rule.split(":")[:2] for rule in rules[0][2:])
    assert types["port"] == types["redis_port"] == "and(port,range(1,65535))"
    assert types["host"] == "or(ip4addr,hostname)"
    assert types["workers"] == "and(uinteger,range(1,64))"
    # in the foreground: procd supervises the process it started
    assert "--daemon" not in r.command() and "-d" not in r.command()
    assert "USE_PROCD=1" in r.stdout


def test_shipped_config_names_every_option_the_script_validates():
    with open(INIT) as f:
        script = f.read()
    validated = set(re.findall(r"'([a-z_]+):[a-z]", script))
    with open(CONFIG) as f:
        conf = f.read()
    named = set(re.findall(r"^\s*#?(?:option|list) ([a-z_]+) ", conf, re.M))
    assert validated == named


def makefile_defines():
    with open(os.path.join(PACKAGE, "Makefile")) as f:
        text = f.read()
    defines = dict(re.findall(r"^define ([\w/$().-]+)\n(.*?)^endef", text, re.M | re.S))
    return text, defines


def test_package_makefile():
    text, defines = makefile_defines()
    assert "include $(INCLUDE_DIR)/package.mk" in text and "include $(INCLUDE_DIR)/cmake.mk" in text
    assert re.search(r"^PKG_BUILD_DEPENDS:=!USE_GLIBC:argp-standalone$", text, re.M)
    # only packages of a stock tree
    assert re.search(r"^\s*DEPENDS:=\+jansson \+libhiredis$", defines["Package/vumoq"], re.M)
    assert re.search(r"^\s*DEPENDS:=\+vumoq \+uhttpd$", defines["Package/vumoq-uhttpd"], re.M)
    assert re.search(r"^\s*DEPENDS:=\+vumoq \+nginx$", defines["Package/vumoq-nginx"], re.M)
    assert re.search(r"^PKG_LICENSE:=MIT$", text, re.M) and re.search(r"^PKG_MAINTAINER:=\S.*<\S+@\S+>$", text, re.M)
    assert re.search(r"^PKG_LICENSE_FILES:=LICENSE$", text, re.M)
    assert "MIT License" in open(os.path.join(ROOT, "LICENSE")).read()
    assert "$(VUMOQ_SOURCE_DIR)/LICENSE" in defines["Build/Prepare"]
    assert defines["Package/vumoq/conffiles"].split() == ["/etc/config/vumoq", "/usr/lib/vumoq/cloud.json"]
    # every file an install rule takes from the package or the sources exists
    for pkg in ("vumoq", "vumoq-nginx", "vumoq-uhttpd"):
        assert "$(eval $(call BuildPackage,%s))" % pkg in text
        rules = defines["Package/%s/install" % pkg]
        for src in re.findall(r"\./(files/\S+)", rules):
            assert os.path.exists(os.path.join(PACKAGE, src)), src
        for src in re.findall(r"\$\(PKG_BUILD_DIR\)/(\S+)", rules):
            assert os.path.exists(os.path.join(ROOT, src)), src
    # (what the build installs, $(PKG_INSTALL_DIR), scripts/test checks by
    # building from the copy that Build/Prepare makes)
    # recipe lines start with a tab, as make needs
    for body in defines.values():
        for line in body.splitlines():
            if line.lstrip().startswith("$(INSTALL") or line.lstrip().startswith("$(CP)"):
                assert line.startswith("\t"), line


def shell_files():
    """Every file of the tree that is a POSIX shell script (build trees left out)."""
    out = []
    for d, dirs, files in os.walk(ROOT):
        dirs[:] = [x for x in dirs if not (x.startswith("build") or x.startswith(".") or x == "__pycache__")]
        for name in files:
            path = os.path.join(d, name)
            rel = os.path.relpath(path, ROOT)
            with open(path, "rb") as f:
                first = f.readline()
            if first.startswith(b"#!"):
                if re.match(rb"#!\s*(/usr)?/bin/(env\s+)?(da)?sh\b", first):
                    out.append(rel)
            elif name.endswith(".sh"):
                out.append(rel)
    return sorted(out)


def test_every_shell_file_parses():
    files = shell_files()
    for must in ("scripts/test", "scripts/lib.sh", "packaging/openwrt/vumoq/files/vumoq.init",
                 "deploy/uhttpd/vumoq.cgi", "tests/fixtures/openwrt_functions.sh"):
        assert must in files
    bad = []
    for rel in files:
        p = subprocess.run(["sh", "-n", os.path.join(ROOT, rel)], stderr=subprocess.PIPE)
        if p.returncode != 0:
            bad.append("%s: %s" % (rel, p.stderr.decode()))
    assert not bad, "\n".join(bad)


# ---- the script and the daemon refuse the same values ----

# (option, value). Placeholders: {free} a free port, {store_port} and
# {store_sock} the test's stores (TCP, on 127.0.0.1 and ::1, and unix),
# {dir} a directory of the test, {len107}/{len108} socket paths of that many
# bytes. Every row is run through the init script (stand-ins) and through
# the daemon with the command line the script gives when nothing is checked:
# the daemon takes a value when it comes up and listens, and refuses it when
# it ends instead. Both must agree. A socket path, mode or group is tried
# with the daemon on that socket; the store's options with the store on TCP.
VALUES = [
    ("host", v) for v in ("127.0.0.1", "127.0.0.2", "localhost", "0.0.0.0", "::1", "[::1]", "local host",
                          "127.0.0.1/8", "10.0.0.300", "1.2.3.4.5")
] + [
    ("port", v) for v in ("1", "65535", "{free}", "0", "65536", "-1", "http", "0x10")
] + [
    ("redis_server", v) for v in ("127.0.0.1", "localhost", "::1", "no such host", "bad/name")
] + [
    ("redis_port", v) for v in ("{store_port}", "0", "65536", "x")
] + [
    ("redis_socket", v) for v in ("{store_sock}", "{len108}")
] + [
    ("redis_timeout", v) for v in ("1", "2147483647", "0", "2147483648", "-1", "abc")
] + [
    ("log_level", v) for v in ("0", "7", "9", "-1", "abc")
] + [
    ("uri_prefix", v) for v in ("/vq", "/a b")
] + [
    ("socket", v) for v in ("{dir}/sub/v.sock", "{len107}", "{len108}")
] + [
    ("socket_mode", v) for v in ("0660", "660", "0", "0777", "000660", "rw", "08", "-1", "17777")
] + [
    ("workers", v) for v in ("1", "2", "64", "0", "65", "-1", "two")
] + [
    ("socket_group", v) for v in ("root", "0", "12345", "nosuchgroup", "2147483648", "-1", "a:b")
]


@pytest.fixture(scope="module")
def tcp_store(tmp_path_factory):
    """A private store on a TCP port of the loopback interfaces (IPv4 and IPv6)."""
    d = tmp_path_factory.mktemp("tcp-store")
    port = free_port()
    p = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1 -::1", "--save", "",
                          "--appendonly", "no", "--dir", str(d), "--daemonize", "no", "--loglevel", "warning"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: port_answers(port), 10), "redis-server did not start"
    yield port
    p.terminate()
    p.wait(10)


def row_config(option, value, tmp_path, tcp_store, redis_sock):
    def path_of(n):
        base = str(tmp_path) + "/"
        return base + "s" * (n - len(base))
    value = value.format(free=free_port(), store_port=tcp_store, store_sock=redis_sock, dir=tmp_path,
                         len107=path_of(107), len108=path_of(108))
    opts = {"port": str(free_port()), "redis_socket": redis_sock}
    if option.startswith("redis_") and option != "redis_socket" and option != "redis_timeout":
        del opts["redis_socket"]
        opts["redis_port"] = str(tcp_store)
    if option.startswith("socket_"):
        opts["socket"] = str(tmp_path / "v.sock")
    opts[option] = value
    return config(**opts)


def listener_answers(args):
    """Whether something accepts connections where `args` tell the daemon to listen."""
    def value(option):
        return args[args.index(option) + 1] if option in args else None
    try:
        if value("--socket"):
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(1)
                s.connect(value("--socket"))
        else:
            host = value("--host")
            socket.create_connection(("127.0.0.1" if host == "0.0.0.0" else host, int(value("--port"))),
                                     timeout=1).close()
        return True
    except (OSError, ValueError):
        return False


def daemon_takes(start_daemon, argv):
    """Whether the daemon comes up and listens with `argv` (or ends)."""
    # on standard error, where the test reads it
    args = [a for a in argv[1:] if a != "--use-syslog"]
    d = start_daemon(args=args, default_args=False, port=free_port(), wait=False)
    wait_for(lambda: not d.alive() or listener_answers(args), 10)
    return d.alive() and listener_answers(args), d.log()


@pytest.mark.parametrize("option,value", VALUES, ids=["%s=%s" % r for r in VALUES])
def test_script_and_daemon_refuse_the_same_values(tmp_path, start_daemon, redis_server, tcp_store, option, value):
    text = row_config(option, value, tmp_path, tcp_store, redis_server.sock)
    script = run_init(tmp_path, text)
    unchecked = run_init(tmp_path, text, unchecked=True)
    assert unchecked.command(), unchecked.stderr
    if script.status == 0:
        assert script.command() == unchecked.command()
    took, log = daemon_takes(start_daemon, unchecked.command())
    assert (script.status == 0) == took, "script %s (%s), daemon %s: %s" % (
        "takes it" if script.status == 0 else "refuses it", script.stderr.strip(),
        "takes it" if took else "refuses it", log)


# Values the daemon would read otherwise than written (a number with text
# after it, the short and octal forms of an address, a mode with the setuid,
# setgid or sticky bit): the script refuses them.
STRICTER = [("port", "9000x"), ("log_level", "6x"), ("redis_timeout", "5ms"), ("host", "127.1"),
            ("host", "010.0.0.1"), ("socket_mode", "4777"), ("socket_mode", "1660")]


@pytest.mark.parametrize("option,value", STRICTER, ids=["%s=%s" % r for r in STRICTER])
def test_script_refuses_what_the_daemon_would_misread(tmp_path, option, value):
    r = run_init(tmp_path, config(**{option: value, "socket": "/tmp/v.sock"} if option == "socket_mode"
                                  else {option: value}))
    assert r.status != 0 and r.command() is None
    assert "invalid settings" in r.stderr
