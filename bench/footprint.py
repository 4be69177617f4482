#!/usr/bin/python3
"""Flash footprint of a daemon binary: its stripped size and that of the run-time libraries it names.

    footprint.py [--strip TOOL] [--libdir DIR ...] [--goal-kib N] BINARY

Reads the binary's NEEDED entries (readelf -d), finds each library in the
library directories (for armhf the multiarch ones, /usr/lib/arm-linux-gnueabihf
and /lib/arm-linux-gnueabihf), strips a copy of the binary and of each
library with TOOL, and prints the sizes. The C library (libc, and the parts
that glibc keeps apart: libm, libpthread, libdl, librt, the loader) is on
every device and counts for nothing. With --goal-kib the exit status is 1
when the binary and the other libraries together exceed the goal, or when
the binary names a library outside the allowed set (--allow, regular
expressions over the library names).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

C_LIBRARY = re.compile(r"^(libc|libm|libpthread|libdl|librt|libresolv|ld-linux[-\w.]*|ld-musl-\w+|ld-uClibc)\.so(\.|$)")

ARMHF_LIBDIRS = ["/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf"]


def needed(binary):
    """The NEEDED entries of an ELF file, in order."""
    out = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolve(name, libdirs):
    for d in libdirs:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return os.path.realpath(p)
    return None


def stripped_size(path, strip, tmp):
    out = os.path.join(tmp, os.path.basename(path) + ".stripped")
    subprocess.run([strip, "--strip-all", "-o", out, path], check=True)
    return os.path.getsize(out)


def measure(binary, strip="strip", libdirs=None):
    """{'binary': bytes, 'libs': [(name, path, bytes)], 'c_library': [names], 'missing': [names], 'total': bytes}."""
    libdirs = libdirs or ARMHF_LIBDIRS
    with tempfile.TemporaryDirectory() as tmp:
        res = {"binary": stripped_size(binary, strip, tmp), "libs": [], "c_library": [], "missing": []}
        for name in needed(binary):
            if C_LIBRARY.match(name):
                res["c_library"].append(name)
                continue
            path = resolve(name, libdirs)
            if path is None:
                res["missing"].append(name)
                continue
            res["libs"].append((name, path, stripped_size(path, strip, tmp)))
    res["total"] = res["binary"] + sum(s for _, _, s in res["libs"])
    return res


def main():
    ap = argparse.ArgumentParser(description="Stripped size of a binary and of its run-time libraries.")
    ap.add_argument("binary")
    ap.add_argument("--strip", default="strip", help="strip tool of the binary's architecture")
    ap.add_argument("--libdir", action="append", help="library directory (repeatable; default the armhf multiarch ones)")
    ap.add_argument("--goal-kib", type=float, help="fail when binary + libraries exceed this many KiB")
    ap.add_argument("--allow", action="append", default=[],
                    help="regular expression a NEEDED library other than the C library must match (repeatable)")
    a = ap.parse_args()
    r = measure(a.binary, a.strip, a.libdir)
    print("%-28s %9.1f KiB" % ("daemon (stripped)", r["binary"] / 1024.0))
    for name, path, size in r["libs"]:
        print("%-28s %9.1f KiB  %s" % (name, size / 1024.0, path))
    print("%-28s %9.1f KiB  (C library not counted: %s)" % ("total", r["total"] / 1024.0, " ".join(r["c_library"])))
    bad = []
    if r["missing"]:
        bad.append("libraries not found: " + " ".join(r["missing"]))
    if a.allow:
        extra = [n for n, _, _ in r["libs"] if not any(re.match(x, n) for x in a.allow)]
        if extra:
            bad.append("libraries outside the allowed set: " + " ".join(extra))
    if a.goal_kib is not None and r["total"] > a.goal_kib * 1024:
        bad.append("%.1f KiB is over the goal of %g KiB" % (r["total"] / 1024.0, a.goal_kib))
    for b in bad:
        print("footprint: " + b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
