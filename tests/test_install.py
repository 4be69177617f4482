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
    for line in ("Port to listen on. Default is 9000.", "Timeout to use when connecting to the Redis"):
        assert line in plain


def test_samples_installed_to_doc(installed):
    doc = os.path.join(installed, "share", "doc", "vumoq")
    expected = []
    for d, _, files in os.walk(DEPLOY):
        expected += [os.path.relpath(os.path.join(d, f), DEPLOY) for f in files]
    for rel in ("nginx/vumoq.conf", "lighttpd/vumoq.conf", "vumoq.service", "vumoq.init", "toolchain-armhf.cmake"):
        assert rel in expected
    for rel in expected:
        with open(os.path.join(DEPLOY, rel), "rb") as a, open(os.path.join(doc, rel), "rb") as b:
            assert a.read() == b.read(), rel



def test_web_page_installed_to_web_root(installed):
    """The page whole (every file of webui/), where deploy/nginx/vumoq-webui.conf serves it from."""
    webui = os.path.join(ROOT, "webui")
    www = os.path.join(installed, "share", "vumoq", "www")
    assert sorted(os.listdir(www)) == sorted(os.listdir(webui))
    for name in os.listdir(webui):
        with open(os.path.join(webui, name), "rb") as a, open(os.path.join(www, name), "rb") as b:
            assert a.read() == b.read(), name
    with open(os.path.join(DEPLOY, "nginx", "vumoq-webui.conf")) as f:
        assert re.search(r"^\s*root /usr/share/vumoq/www;", f.read(), re.M)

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
