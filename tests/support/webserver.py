"""Private web servers in front of the daemon: the shipped samples from deploy/,
each run from a minimal main configuration in a temporary directory with only
the upstream port replaced by the daemon's. nginx is laid out as OpenWrt's:
conf.d/*.conf included at the http level, conf.d/*.locations inside the
server, and the sample installed as conf.d/vumoq.locations."""
import os
import re
import subprocess

from conftest import ROOT, free_port, port_answers, wait_for

DEPLOY = os.path.join(ROOT, "deploy")
SAMPLE_NAME = {"nginx": "vumoq.locations", "lighttpd": "vumoq.conf"}


def sample(kind):
    with open(os.path.join(DEPLOY, kind, SAMPLE_NAME[kind])) as f:
        return f.read()


def point_at(kind, text, port):
    """The sample with its upstream (127.0.0.1 port 9000) moved to the daemon's port."""
    pattern = {"nginx": r"127\.0\.0\.1:9000\b", "lighttpd": r'("port"\s*=>\s*)9000\b'}[kind]
    repl = {"nginx": "127.0.0.1:%d" % port, "lighttpd": r"\g<1>%d" % port}[kind]
    out, n = re.subn(pattern, repl, text)
    assert n == 1, "the %s sample must name the upstream 127.0.0.1:9000 exactly once" % kind
    return out


class WebServer:
    """One nginx or lighttpd on a free loopback port; `connections` and
    `access_log` only tune nginx (a soak wants many and no log); `edit`
    changes the sample's text."""

    def __init__(self, kind, directory, upstream_port, connections=64, access_log=True, edit=None):
        self.kind = kind
        self.dir = directory
        self.port = free_port()
        self.proc = None
        self.connections = connections
        self.access_log = access_log
        os.makedirs(os.path.join(directory, "tmp"))
        os.makedirs(os.path.join(directory, "htdocs"))
        self.errlog = os.path.join(directory, "error.log")
        self.sample_path = os.path.join(directory, "vumoq.conf")
        if kind == "nginx":
            os.makedirs(os.path.join(directory, "conf.d"))
            self.sample_path = os.path.join(directory, "conf.d", SAMPLE_NAME[kind])
        text = point_at(kind, sample(kind), upstream_port)
        with open(self.sample_path, "w") as f:
            # `edit`: a change the sample's comments tell its users to make
            f.write(edit(text) if edit else text)
        getattr(self, "_configure_" + kind)()

    def _configure_nginx(self):
        d = self.dir
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes 1;
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections {connections}; }}
http {{
  access_log {log};
  client_body_temp_path {d}/tmp/body;
  fastcgi_temp_path {d}/tmp/fastcgi;
  proxy_temp_path {d}/tmp/proxy;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  include {d}/conf.d/*.conf;
  server {{
    listen 127.0.0.1:{port};
    root {d}/htdocs;
    include {d}/conf.d/*.locations;
  }}
}}
""".format(d=d, port=self.port, connections=self.connections,
           log=os.path.join(d, "access.log") if self.access_log else "off"))
        self.argv = ["nginx", "-e", self.errlog, "-p", d, "-c", conf]
        if os.geteuid() == 0:
            self.argv += ["-g", "user root;"]

    def check(self):
        """`nginx -t` on the configuration as laid out: (status, output)."""
        p = subprocess.run(self.argv + ["-t"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def _configure_lighttpd(self):
        d = self.dir
        conf = os.path.join(d, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("""server.document-root = "{d}/htdocs"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
server.upload-dirs = ( "{d}/tmp" )
include "{d}/vumoq.conf"
""".format(d=d, port=self.port))
        self.argv = ["lighttpd", "-D", "-f", conf]

    def start(self):
        out = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()
        ok = wait_for(lambda: self.proc.poll() is not None or port_answers(self.port, 2), 10)
        assert ok and self.proc.poll() is None, "%s did not start: %s" % (self.kind, self.logs())
        return self

    def logs(self):
        text = ""
        for name in ("stderr.log", "error.log"):
            p = os.path.join(self.dir, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


