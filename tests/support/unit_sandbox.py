#!/usr/bin/python3
"""The systemd unit's sandbox, applied by hand where PID 1 is not systemd
(tests/support/sandbox.sh uses this).

  unit_sandbox.py settings UNIT
      prints the unit's [Service] sandbox settings as shell assignments
  unit_sandbox.py exec UNIT PROGRAM [ARGS...]
      loads a seccomp filter made from the unit's SystemCallFilter=,
      SystemCallErrorNumber=, SystemCallArchitectures=native,
      RestrictAddressFamilies= and MemoryDenyWriteExecute=, then executes
      PROGRAM (no_new_privs must already be set, as setpriv does)

The system call groups are systemd's own (systemd-analyze syscall-filter), so
the filter allows exactly the calls the unit would. Not filtered here as
systemd does: LockPersonality, RestrictNamespaces, RestrictRealtime and
RestrictSUIDSGID (their calls are all in groups the unit leaves out, or only
matter with privileges the process has dropped)."""
import errno
import os
import shlex
import socket
import subprocess
import sys


def unit_settings(unit):
    """[(section, key, value)] of the unit file, in order, continuation lines joined."""
    out, section = [], None
    with open(unit) as f:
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


def service_settings(unit):
    """[(key, value)] of the [Service] section, in order."""
    return [(k, v) for s, k, v in unit_settings(unit) if s == "Service"]


def last(settings, key, default=""):
    values = [v for k, v in settings if k == key]
    return values[-1] if values else default


def every(settings, key):
    """The words of every assignment of a list setting; an empty one resets."""
    words = []
    for k, v in settings:
        if k == key:
            words = words + v.split() if v else []
    return words


GROUPS = {}


def expand(name):
    """The system calls of a group (@name) or the call itself."""
    if not name.startswith("@"):
        return {name}
    if name not in GROUPS:
        p = subprocess.run(["systemd-analyze", "syscall-filter", name], stdout=subprocess.PIPE, check=True,
                           universal_newlines=True)
        calls = set()
        for line in p.stdout.splitlines()[1:]:
            line = line.strip()
            if line and not line.startswith("#"):
                calls |= expand(line)
        GROUPS[name] = calls
    return GROUPS[name]


def allowed_calls(settings):
    """The allow list: the first assignment decides that it is one, and each
    later one adds (or, with ~, removes) calls, in order."""
    allowed = None
    for k, v in settings:
        if k != "SystemCallFilter" or not v:
            continue
        deny = v.startswith("~")
        names = set()
        for word in v.lstrip("~").split():
            names |= expand(word)
        if allowed is None:
            if deny:
                sys.exit("unit_sandbox.py: a deny list first is not emulated")
            allowed = set()
        allowed = allowed - names if deny else allowed | names
    return allowed


def settings_command(unit):
    s = service_settings(unit)
    user = "dynamic" if last(s, "DynamicUser") in ("yes", "true", "1") else last(s, "User", "root")
    print("SB_USER=%s" % shlex.quote(user))
    print("SB_RW=%s" % shlex.quote(" ".join(every(s, "ReadWritePaths"))))
    print("SB_RUNTIME=%s" % shlex.quote(" ".join(every(s, "RuntimeDirectory"))))
    for key in ("ProtectSystem", "ProtectHome", "PrivateDevices", "PrivateTmp", "NoNewPrivileges", "UMask",
                "CapabilityBoundingSet", "AmbientCapabilities"):
        print("SB_%s=%s" % (key, shlex.quote(last(s, key))))


def exec_command(unit, argv):
    import seccomp
    s = service_settings(unit)
    err = last(s, "SystemCallErrorNumber", "")
    default = seccomp.ERRNO(getattr(errno, err)) if err else seccomp.KILL_PROCESS
    allowed = allowed_calls(s)
    if allowed is None:
        os.execv(argv[0], argv)
    f = seccomp.SyscallFilter(defaction=default)
    if last(s, "SystemCallArchitectures") != "native":
        sys.exit("unit_sandbox.py: only SystemCallArchitectures=native is emulated")
    families = [getattr(socket, name) for name in every(s, "RestrictAddressFamilies")]
    mdwe = last(s, "MemoryDenyWriteExecute") in ("yes", "true", "1")
    prot_wx = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
    conditional = {"socket", "mmap", "mprotect", "pkey_mprotect", "shmat"}
    unknown = []
    for call in sorted(allowed):
        if call in conditional and (call != "socket" or families) and (call == "socket" or mdwe):
            continue
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError, OSError):
            unknown.append(call)  # a call this architecture does not have
    if "socket" in allowed and families:
        for fam in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, fam))
    if mdwe:
        if "mmap" in allowed:
            for v in (0, 0x2, 0x4):
                f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, prot_wx, v))
        for call in ("mprotect", "pkey_mprotect"):
            if call in allowed:
                f.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0))
        if "shmat" in allowed:
            f.add_rule(seccomp.ALLOW, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, 0o100000, 0))  # SHM_EXEC
    f.load()
    os.execv(argv[0], argv)


def main(argv):
    if len(argv) == 2 and argv[0] == "settings":
        settings_command(argv[1])
        return 0
    if len(argv) >= 3 and argv[0] == "exec":
        exec_command(argv[1], argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
