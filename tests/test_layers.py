"""scripts/layers holds the folders to their ranks: it passes on the tree as
it is, and fails once an include or a call that goes against the ranks is
planted into a copy of the sources and of the build's objects."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, VUMOQ_BIN

LAYERS = os.path.join(ROOT, "scripts", "layers")
BUILD = os.environ.get("VUMOQ_BUILD_DIR") or os.path.dirname(os.path.abspath(VUMOQ_BIN))
OBJECTS = os.path.join("CMakeFiles", "vumoq_core.dir", "src")

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(BUILD, OBJECTS)),
                                reason="the daemon's build holds no library objects")


def layers(build, src):
    return subprocess.run([sys.executable, LAYERS, build, src], capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    """A copy of src/ and of the library's objects, to plant into."""
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "src"), src)
    build = tmp_path / "build"
    shutil.copytree(os.path.join(BUILD, OBJECTS), build / OBJECTS, ignore=shutil.ignore_patterns("*.d", "*.gcda"))
    return build, src


def test_the_tree_keeps_its_ranks(tree):
    build, src = tree
    result = layers(str(build), str(src))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "nothing against the ranks" in result.stdout


@pytest.mark.parametrize("user, included, why", [
    ("fastcgi/fastcgi_param.h", "rest/rest_request.h", "goes up from fastcgi (rank 2) to rest (rank 3)"),
    ("rest/rest_query.cpp", "rest_handlers/rest_zones.h", "goes up from rest (rank 3) to rest_handlers (rank 5)"),
    ("base/log.cpp", "main/vumoq.h", "goes up from base (rank 1) to main (rank 6)"),
    ("json/json_util.cpp", "fastcgi/fastcgi_request.h", "goes sideways from json to fastcgi (both rank 2)"),
])
def test_an_include_against_the_ranks_fails(tree, user, included, why):
    build, src = tree
    with open(src / user, "a") as f:
        f.write('\n#include "%s"\n' % included)
    result = layers(str(build), str(src))
    assert result.returncode == 1
    assert "%s includes %s: %s" % (user, included, why) in result.stdout


def test_a_test_file_may_include_anything(tree):
    build, src = tree
    with open(src / "fastcgi" / "fastcgi_record_test.cpp", "a") as f:
        f.write('\n#include "main/front_end.h"\n')
    result = layers(str(build), str(src))
    assert result.returncode == 0, result.stdout


def test_a_call_against_the_ranks_fails(tree):
    """An object of the protocol layer that calls the daemon's table of
    resources: the object is built for real, so its undefined symbol is the
    one nm reads."""
    build, src = tree
    planted = src / "fastcgi" / "fastcgi_planted.cpp"
    planted.write_text('#include "main/resources.h"\nint fastcgi_planted(void) { return resources_tree_init(); }\n')
    cxx = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if not cxx:
        pytest.skip("no C++ compiler")
    subprocess.run([cxx, "-std=c++17", "-c", "-I", str(src), str(planted), "-o",
                    str(build / OBJECTS / "fastcgi" / "fastcgi_planted.cpp.o")], check=True)
    result = layers(str(build), str(src))
    assert result.returncode == 1
    assert ("object fastcgi/fastcgi_planted calls main/resources: goes up from fastcgi (rank 2) to main (rank 6)"
            in result.stdout)
