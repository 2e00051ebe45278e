"""The load-time check that the running interpreter is the major.minor
version the module was built for."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST_FILES, run_python

# Beside the shared helpers, in tests/.
SOURCE = pathlib.Path(__file__).resolve().parent / "version_check.cpp"


@pytest.fixture(scope="module")
def version_check(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no g++")
    program = tmp_path_factory.mktemp("version_check") / "version_check"
    subprocess.run([compiler, "-std=c++20", "-Wall", "-Werror", "-o", str(program),
                    str(SOURCE)], check=True, capture_output=True, text=True)

    def check(built, running):
        out = subprocess.run([str(program), built, running], check=True,
                             capture_output=True, text=True).stdout
        major_minor, matches = out.rstrip("\n").split("|")
        return major_minor, matches == "1"

    return check


RUNNING_311 = "3.11.7 (main, May  9 2026, 07:35:25) [GCC 12.2.0]"


@pytest.mark.parametrize(
    "built, running, major_minor, matches",
    [
        ("3.11", RUNNING_311, "3.11", True),
        ("3.12", "3.12.1 (main, Jan  1 2024) [GCC 12.2.0]", "3.12", True),
        ("3.8", "3.8.18 (default, May  9 2026, 07:33:04) \n[GCC 12.2.0]", "3.8", True),
        ("3.13", "3.13.0rc1 (main)", "3.13", True),
        ("3.12", "3.12.0a1+ (heads/main)", "3.12", True),
        ("3.12", "3.12", "3.12", True),
        ("10.2", "10.2.0", "10.2", True),
        # another minor version, also where the first and third characters agree
        ("3.11", "3.12.1 (main, Jan  1 2024) [GCC 12.2.0]", "3.12", False),
        ("3.1", "3.10.2 (main)", "3.10", False),
        ("3.10", "3.1.5", "3.1", False),
        ("3.11", "3.110.0", "3.110", False),
        ("3.11", "3.1", "3.1", False),
        ("3.9", "3.98.1", "3.98", False),
        ("4.1", "3.1.0", "3.1", False),
        ("3.11", "03.11.1", "03.11", False),
        # running texts that do not start with major.minor
        ("3.11", "", "", False),
        ("3.11", "3", "", False),
        ("3.11", "3.", "", False),
        ("3.11", "3.x", "", False),
        ("3.11", "3..11", "", False),
        ("3.11", ".11.7", "", False),
        ("3.11", " 3.11.7", "", False),
        ("3.11", "x3.11", "", False),
        ("3.11", "3-11", "", False),
        ("", "", "", False),
        ("", "abc", "", False),
    ],
)
def test_version_texts(version_check, built, running, major_minor, matches):
    assert version_check(built, running) == (major_minor, matches)


def test_normal_load_gives_no_version_warning(tmp_path):
    code = """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orvane.helpers.helper
        print([str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)])
    """
    assert run_python(tmp_path, code, files=HOST_FILES).stdout.strip() == "[]"


def test_load_with_runtime_warnings_as_errors(tmp_path):
    for name, text in HOST_FILES.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    env.pop("PYTHONWARNINGS", None)
    proc = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c",
         "import orvane.helpers.helper as h; print(h.__name__)"],
        cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "orvane.helpers.helper\n", "")
