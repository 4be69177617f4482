"""cmake --install of the build under test, and the build's argp check."""
import os
import re
import shutil
import struct
import subprocess

import pytest

from conftest import ROOT, VUMOQ_BIN

BUILD_DIR = os.environ.get("VUMOQ_BUILD_DIR", os.path.dirname(VUMOQ_BIN))
DEPLOY = os.path.join(ROOT, "deploy")
HOST_MACHINES = {"x86_64": 62, "aarch64": 183, "armv7l": 40, "i686": 3}


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    assert head[:4] == b"\x7fELF", "%s is not an ELF file" % path
    return struct.unpack("<H", head[18:20])[0]


def runner(binary):
    """How to run a binary of the build here: directly, or under qemu-user for an armhf build."""
    machine = elf_machine(binary)
    if machine == HOST_MACHINES.get(os.uname().machine):
        return [binary]
    if machine == 40 and shutil.which("qemu-arm"):
        return ["qemu-arm", binary]
    pytest.skip("cannot run a binary for ELF machine %d here" % machine)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.skip("%s is not a CMake build tree" % BUILD_DIR)
    prefix = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return prefix


def long_options(text):
    return set(re.findall(r"--([a-z][a-z-]+)", text))


def test_daemon_installed_to_bin(installed):
    binary = os.path.join(installed, "bin", "vumoq")
    assert os.access(binary, os.X_OK)
    p = subprocess.run(runner(binary) + ["--version"], stdout=subprocess.PIPE, check=True)
    assert p.stdout == b"Vumoq 0.0.2.vumoq build-20160119\n"


def test_man_page_is_the_daemons_help(installed):
    if cache_value("HELP2MAN_EXECUTABLE") in (None, "", "HELP2MAN_EXECUTABLE-NOTFOUND"):
        pytest.skip("the build was configured without help2man")
    page = os.path.join(installed, "share", "man", "man8", "vumoq.8")
    with open(page) as f:
        man = f.read()
    assert re.search(r"^\.TH VUMOQ \"8\"", man, re.M)
    assert re.search(r"^\.SH NAME\nvumoq \\- ", man, re.M)
    binary = os.path.join(installed, "bin", "vumoq")
    help_text = subprocess.run(runner(binary) + ["--help"], stdout=subprocess.PIPE, check=True).stdout.decode()
    # every option of --help, no more and no fewer, with its help text
    assert long_options(man.replace("\\-", "-")) == long_options(help_text)
    plain = re.sub(r"\\f[A-Z]|\\[,/]", "", man).replace("\\-", "-")
    for line in ("Port to listen on. Default is 9000.", "Timeout to use when connecting to the Redis",
                 'URI prefix. Default is "/cgi-bin/vumoq".'):
        assert line in " ".join(plain.split()), line


def test_man_page_tells_exit_statuses_defaults_and_files(installed, tmpdir_path):
    if cache_value("HELP2MAN_EXECUTABLE") in (None, "", "HELP2MAN_EXECUTABLE-NOTFOUND"):
        pytest.skip("the build was configured without help2man")
    with open(os.path.join(installed, "share", "man", "man8", "vumoq.8")) as f:
        man = f.read()
    plain = re.sub(r"\\f[A-Z]|\\[,/]", "", man).replace("\\-", "-")
    sections = dict(re.findall(r"^\.SH \"?([A-Z ]+?)\"?\n(.*?)(?=^\.SH |\Z)", plain, re.M | re.S))
    statuses = re.findall(r"^\.B (\d+)$", sections["EXIT STATUS"], re.M)
    assert statuses == ["0", "64", "254", "255"]
    binary = os.path.join(installed, "bin", "vumoq")
    # the statuses as the daemon gives them: a refused value, a store that cannot be reached
    assert subprocess.run(runner(binary) + ["--port", "0"], stderr=subprocess.DEVNULL).returncode == 64
    assert subprocess.run(runner(binary) + ["--port", "1", "--redis-unixsocket", os.path.join(tmpdir_path, "none")],
                          stderr=subprocess.DEVNULL).returncode == 254
    assert subprocess.run(runner(binary) + ["--version"], stdout=subprocess.DEVNULL).returncode == 0
    # the defaults that --help leaves out
    assert "/var/run/tolvix/vumoq.pid" in sections["DEFAULTS"]
    # the installed samples are those of deploy/: no init script among them
    files = sections["FILES"]
    assert "share/doc/vumoq/" in files
    assert not any(name.startswith("init") or name.endswith(".init") for _, _, fs in os.walk(DEPLOY) for name in fs)
    assert "OpenWrt init script and UCI configuration come with the OpenWrt package" in " ".join(files.split())


def test_relay_man_page_gives_its_usage_and_statuses(installed, tmpdir_path):
    """vumoq-cgi has no --help to make a page from: its page, written by hand,
    against what the installed relay says and does."""
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    page = os.path.join(installed, "share", "man", "man1", "vumoq-cgi.1")
    env = dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    p = subprocess.run(["man", "--warnings", "-l", "-P", "cat", page], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, check=True)
    assert p.stderr == b"", p.stderr.decode()  # groff's warnings, as lintian reads them
    text = p.stdout.decode()
    sections = dict(re.findall(r"^([A-Z][A-Z ]+)\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.M | re.S))
    relay = runner(os.path.join(installed, "bin", "vumoq-cgi"))
    usage = subprocess.run(relay, stderr=subprocess.PIPE, env={}).stderr.decode()
    assert usage.startswith("usage: ")
    assert usage[len("usage: "):].strip() == " ".join(sections["SYNOPSIS"].split())
    statuses = [int(n) for n in re.findall(r"^ {7}(\d+) ", sections["EXIT STATUS"], re.M)]
    assert statuses == [0, 1, 64]
    unreachable = subprocess.run(relay + [os.path.join(tmpdir_path, "none.socket")], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env={"REQUEST_METHOD": "GET"})
    assert unreachable.returncode == 1 and unreachable.stdout.startswith(b"Status: 502 Bad Gateway\r\n")
    for argv in ([], ["-t", "0", "127.0.0.1:9"], ["a", "b"]):
        assert subprocess.run(relay + argv, stderr=subprocess.DEVNULL, env={}).returncode == 64, argv


def test_samples_installed_to_doc(installed):
    doc = os.path.join(installed, "share", "doc", "vumoq")
    expected = []
    for d, _, files in os.walk(DEPLOY):
        expected += [os.path.relpath(os.path.join(d, f), DEPLOY) for f in files]
    for rel in ("nginx/vumoq.locations", "lighttpd/vumoq.conf", "uhttpd/vumoq.cgi", "vumoq.service",
                "toolchain-armhf.cmake"):
        assert rel in expected
    for rel in expected:
        with open(os.path.join(DEPLOY, rel), "rb") as a, open(os.path.join(doc, rel), "rb") as b:
            assert a.read() == b.read(), rel



def test_web_page_installed_to_web_root(installed):
    """The page whole (every file of webui/), where deploy/nginx/vumoq-webui.locations serves it from."""
    webui = os.path.join(ROOT, "webui")
    www = os.path.join(installed, "share", "vumoq", "www")
    assert sorted(os.listdir(www)) == sorted(os.listdir(webui))
    for name in os.listdir(webui):
        with open(os.path.join(webui, name), "rb") as a, open(os.path.join(www, name), "rb") as b:
            assert a.read() == b.read(), name
    with open(os.path.join(DEPLOY, "nginx", "vumoq-webui.locations")) as f:
        assert re.search(r"^\s*alias /usr/share/vumoq/www/;", f.read(), re.M)

# ---- argp: in the C library, or from argp-standalone ----

def configure(tmp_path, *args):
    build = tmp_path / "build"
    return subprocess.run(["cmake", "-S", ROOT, "-B", str(build), "-DVUMOQ_TESTS=OFF"] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT), build


def test_argp_standalone_is_linked_when_the_c_library_lacks_argp(tmp_path):
    if not shutil.which("ar"):
        pytest.skip("ar is not installed")
    libdir = tmp_path / "argp"
    libdir.mkdir()
    subprocess.run(["ar", "rc", str(libdir / "libargp.a")], check=True)
    p, build = configure(tmp_path, "-DVUMOQ_ARGP_IN_LIBC=OFF", "-DCMAKE_LIBRARY_PATH=%s" % libdir)
    out = p.stdout.decode()
    assert p.returncode == 0, out
    assert "argp: using %s/libargp.a" % libdir in out
    with open(build / "CMakeFiles" / "vumoq.dir" / "link.txt") as f:
        assert "%s/libargp.a" % libdir in f.read()


def test_configure_fails_without_any_argp(tmp_path):
    p, _ = configure(tmp_path, "-DVUMOQ_ARGP_IN_LIBC=OFF", "-DARGP_LIBRARY=ARGP_LIBRARY-NOTFOUND",
                     "-DCMAKE_LIBRARY_PATH=%s" % tmp_path)
    out = p.stdout.decode()
    assert p.returncode != 0
    assert "argp_parse is neither in the C library nor in a libargp" in out


# ---- the packaging build: tests off needs none of their dependencies ----

@pytest.mark.parametrize("switch", ["-DBUILD_TESTING=OFF", "-DVUMOQ_TESTS=OFF"])
def test_configure_without_tests_needs_neither_gtest_nor_libcurl(tmp_path, switch):
    # pkg-config sees only the run-time dependencies, and GoogleTest cannot be
    # found: what a router build system has.
    pcdir = tmp_path / "pkgconfig"
    pcdir.mkdir()
    for mod in ("jansson", "hiredis"):
        d = subprocess.run(["pkg-config", "--variable", "pcfiledir", mod], stdout=subprocess.PIPE,
                           check=True).stdout.decode().strip()
        shutil.copy(os.path.join(d, mod + ".pc"), pcdir)
    build = tmp_path / "build"
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(pcdir))
    argv = ["cmake", "-S", ROOT, "-B", str(build), switch, "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    assert p.returncode == 0, p.stdout.decode()
    with open(build / "CMakeCache.txt") as f:
        cache = f.read()
    assert re.search(r"^BUILD_TESTING:BOOL=OFF$", cache, re.M)
    assert not re.search(r"^(CURL|GTest)\w*:", cache, re.M)
    # ...and with the tests on, the same configure asks for GoogleTest
    p = subprocess.run(argv[:5] + ["-DBUILD_TESTING=ON"] + argv[6:], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, env=env)
    assert p.returncode != 0 and "GTest" in p.stdout.decode()


def test_daemon_needs_no_curl_and_no_cxx_runtime():
    """The libraries the built daemon names: never libcurl; no libstdc++ or libgcc_s
    unless the build keeps the C++ run time shared (the sanitizer builds)."""
    binary = os.path.join(BUILD_DIR, "vumoq")
    if not shutil.which("readelf") or not os.path.exists(binary):
        pytest.skip("readelf or the built daemon is missing")
    out = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, check=True).stdout.decode()
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    if cache_value("VUMOQ_STATIC") == "ON":
        assert needed == []  # the fully static router build names no library at all
        return
    assert needed
    assert not [n for n in needed if n.startswith("libcurl")]
    if cache_value("VUMOQ_STATIC_CXX_RUNTIME") == "ON":
        assert not [n for n in needed if n.startswith(("libstdc++", "libgcc_s"))], needed
