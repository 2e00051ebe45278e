"""The load-time check that the running interpreter is the major.minor
version the module was built for: a normal load gives no warning.  (The
comparison of version texts itself is checked at compile time, by the
static_asserts beside it in src/version.hpp.)"""

import os
import subprocess
import sys
import textwrap

from conftest import HOST_FILES, run_python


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
