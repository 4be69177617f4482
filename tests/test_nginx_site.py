"""The Debian package's nginx site (deploy/nginx/vumoq.site, installed as
/etc/nginx/sites-available/vumoq with the location samples as
/etc/nginx/snippets/*.locations) beside Debian's own default site: Debian's
nginx.conf and sites-available/default as this machine's nginx package
installed them, copied into a private configuration directory (never run
from /etc), checked with `nginx -t` and then served for real."""
import http.client
import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, free_port, port_answers, wait_for

DEBIAN_NGINX = "/etc/nginx"
DEPLOY_NGINX = os.path.join(ROOT, "deploy", "nginx")
WEBUI = os.path.join(ROOT, "webui")
# Where the package puts each file, under the configuration directory.
PACKAGE_FILES = {"sites-available/vumoq": "vumoq.site", "snippets/vumoq.locations": "vumoq.locations",
                 "snippets/vumoq-webui.locations": "vumoq-webui.locations"}


def read(path):
    with open(path) as f:
        return f.read()


def sub_once(pattern, repl, text, what):
    out, n = re.subn(pattern, repl, text, flags=re.M)
    assert n >= 1, "no %s in:\n%s" % (what, text)
    return out


class DebianNginx:
    """Debian's nginx layout in `d`: its nginx.conf with every path moved
    into `d` (its /etc/nginx/ includes, the pid, the logs, the temporary
    files), its default site enabled, and the package's files installed."""

    def __init__(self, d, daemon_port=9000):
        for f in (os.path.join(DEBIAN_NGINX, "nginx.conf"), os.path.join(DEBIAN_NGINX, "sites-available", "default")):
            if not os.path.exists(f):
                pytest.skip("%s is not installed (Debian's nginx)" % f)
        self.d = d
        for sub in ("conf.d", "modules-enabled", "sites-available", "sites-enabled", "snippets", "tmp", "logs"):
            os.makedirs(os.path.join(d, sub))
        shutil.copy(os.path.join(DEBIAN_NGINX, "mime.types"), d)
        conf = read(os.path.join(DEBIAN_NGINX, "nginx.conf")).replace(DEBIAN_NGINX + "/", d + "/")
        conf = sub_once(r"^\s*user\s.*;$", "user root;" if os.geteuid() == 0 else "", conf, "user")
        conf = sub_once(r"^\s*pid\s.*;$", "pid %s/nginx.pid;" % d, conf, "pid")
        conf = sub_once(r"^(\s*error_log)\s.*;$", r"\1 %s/logs/error.log;" % d, conf, "error_log")
        conf = sub_once(r"^(\s*access_log)\s.*;$", r"\1 %s/logs/access.log;" % d, conf, "access_log")
        temp = "".join("\t%s_temp_path %s/tmp/%s;\n" % (k, d, k) for k in ("client_body", "fastcgi", "proxy",
                                                                           "uwsgi", "scgi"))
        conf = sub_once(r"^http \{\n", "http {\n" + temp, conf, "http block")
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.default = read(os.path.join(DEBIAN_NGINX, "sites-available", "default"))
        self.write("sites-available/default", self.default)
        os.symlink("../sites-available/default", os.path.join(d, "sites-enabled", "default"))
        for rel, name in PACKAGE_FILES.items():
            text = read(os.path.join(DEPLOY_NGINX, name))
            text = text.replace("127.0.0.1:9000", "127.0.0.1:%d" % daemon_port)
            text = text.replace("alias /usr/share/vumoq/www/;", "alias %s/;" % WEBUI)
            self.write(rel, text)
        self.argv = ["nginx", "-e", os.path.join(d, "logs", "error.log"), "-p", d, "-c", self.conf]
        self.proc = None

    def write(self, rel, text):
        with open(os.path.join(self.d, rel), "w") as f:
            f.write(text)

    def enable_site(self):
        """As README.Debian says: a link in sites-enabled."""
        os.symlink("../sites-available/vumoq", os.path.join(self.d, "sites-enabled", "vumoq"))

    def include_in_default(self):
        """The other way README.Debian gives: both snippets in the default server block."""
        text = sub_once(r"^(\s*server_name _;\n)", r"\1\tinclude snippets/vumoq.locations;\n"
                        r"\tinclude snippets/vumoq-webui.locations;\n", self.default, "server_name")
        self.write("sites-available/default", text)

    def check(self):
        p = subprocess.run(self.argv + ["-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def move_ports(self):
        """Every listen line onto a free loopback port, IPv6 ones dropped: the
        default site's port first, then the package's. Returns both."""
        ports = {}
        for rel in ("sites-available/default", "sites-available/vumoq"):
            path = os.path.join(self.d, rel)
            text = read(path)
            ports[rel] = free_port()
            text = sub_once(r"^(\s*)listen \[::\]:\d+[^;]*;\n", "", text, "IPv6 listen")
            text = sub_once(r"^(\s*)listen \d+([^;]*);", r"\1listen 127.0.0.1:%d\2;" % ports[rel], text, "listen")
            self.write(rel, text)
        return ports["sites-available/default"], ports["sites-available/vumoq"]

    def start(self, port):
        self.proc = subprocess.Popen(self.argv + ["-g", "daemon off; master_process off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: self.proc.poll() is not None or port_answers(port), 10)
        assert self.proc.poll() is None, read(os.path.join(self.d, "logs", "error.log"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def debian_nginx(tmpdir_path):
    n = DebianNginx(os.path.join(tmpdir_path, "nginx"))
    yield n
    n.stop()


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        c.close()


@pytest.mark.parametrize("how", ["enable_site", "include_in_default"])
def test_beside_debians_default_site_nginx_t_passes(debian_nginx, how):
    getattr(debian_nginx, how)()
    status, out = debian_nginx.check()
    assert status == 0, out
    assert "test is successful" in out


@pytest.mark.parametrize("how", ["enable_site", "include_in_default"])
def test_page_and_api_served_beside_debians_default_site(tmpdir_path, start_daemon, store, how):
    daemon = start_daemon()
    n = DebianNginx(os.path.join(tmpdir_path, "nginx"), daemon.port)
    try:
        getattr(n, how)()
        default_port, site_port = n.move_ports()
        port = site_port if how == "enable_site" else default_port
        n.start(port)
        status, headers, body = get(port, "/vumoq/")
        assert status == 200 and headers["content-type"].startswith("text/html")
        assert body == open(os.path.join(WEBUI, "index.html"), "rb").read()
        status, headers, _ = get(port, "/vumoq/vumoq.js")
        assert status == 200 and headers["content-type"].startswith("text/javascript")
        status, _, body = get(port, "/cgi-bin/vumoq/api/health")
        assert status == 200 and b'"store"' in body
        # Debian's own site keeps its page at /
        status, _, body = get(default_port, "/")
        assert status in (200, 403, 404) and b"vumoq" not in body.lower()
        if how == "enable_site":
            status, headers, _ = get(site_port, "/")
            assert status == 302 and headers["location"].endswith("/vumoq/")
    finally:
        n.stop()
