"""An embedding application that finalises the interpreter and initialises a
new one in the same process: the new interpreter is refused the module, as
any other interpreter is, whatever the application did with the process's
table of at-exit functions."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import HOST_FILES

INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into "
                      "one interpreter per process.")

# Runs the interpreter twice.  With the argument "full", each round first
# fills the process's table of at-exit functions (as an application or its
# other extensions may have done) until Py_AtExit refuses one more.
EMBED = r"""
#include <Python.h>
#include <stdio.h>
#include <string.h>

static const char* const round_code =
    "try:\n"
    "    import orvane.helpers.helper as h\n"
    "    print('loaded', h.get_mmd_meta is not None, type(h.config).__name__,\n"
    "          sorted(h.get_mmd_meta()))\n"
    "except ImportError as exc:\n"
    "    print('ImportError:', exc)\n";

static void nothing(void) {}

int main(int argc, char** argv) {
    int fill = argc > 1 && strcmp(argv[1], "full") == 0;
    for (int round = 1; round <= 2; ++round) {
        Py_Initialize();
        printf("round %d\n", round);
        if (fill) {
            int added = 0;
            while (added < 1000 && Py_AtExit(nothing) == 0) {
                ++added;
            }
            printf(added < 1000 ? "at-exit table full\n" : "at-exit table not full\n");
        }
        fflush(stdout);
        if (PyRun_SimpleString(round_code) != 0) {
            return 10 + round;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            return 20 + round;
        }
    }
    return 0;
}
"""


def embedding_flags():
    """Compiler and linker flags for a program that embeds this interpreter,
    from its own config script (as `python3-config --cflags --ldflags
    --embed` prints them), or None when it has none."""
    names = ["python%s-config" % sysconfig.get_config_var(var)
             for var in ("LDVERSION", "VERSION")]
    for name in names:
        script = os.path.join(sys.base_prefix, "bin", name)
        if not os.path.exists(script):
            script = shutil.which(name)
        if script:
            break
    else:
        return None
    def config(*options):
        out = subprocess.run([script, *options], capture_output=True, text=True)
        return out.stdout.split() if out.returncode == 0 else None
    cflags = config("--cflags")
    ldflags = config("--ldflags", "--embed") or config("--ldflags")
    if cflags is None or ldflags is None:
        return None
    # Debian bullseye's script passes on the specs files of its own package
    # build in --cflags (no-pie-compile.specs, from dpkg-dev) without their
    # link half, and the program then fails to link; they say how the
    # interpreter was built, not how a program embeds it.
    cflags = [flag for flag in cflags if not flag.startswith("-specs=")]
    # A statically linked interpreter must export its symbols to the
    # extension modules it loads; the rpath finds a shared libpython.
    extra = (sysconfig.get_config_var("LINKFORSHARED") or "").split()
    libdir = sysconfig.get_config_var("LIBDIR")
    return cflags, ldflags + extra + ["-Wl,-rpath," + libdir]


@pytest.fixture(scope="module")
def embedding(tmp_path_factory):
    """The compiled program and the environment it runs in: the host modules
    and the installed package on its path."""
    flags = embedding_flags()
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if flags is None or compiler is None:
        pytest.skip("no config script or C compiler for an embedding program")
    folder = tmp_path_factory.mktemp("embed")
    source = folder / "embed.c"
    source.write_text(EMBED)
    program = folder / "embed"
    cflags, ldflags = flags
    built = subprocess.run([compiler, *cflags, str(source), "-o", str(program), *ldflags],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    for name, text in HOST_FILES.items():
        path = folder / "host" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    paths = sysconfig.get_paths()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(folder / "host"), paths["platlib"], paths["purelib"]])
    return program, env


@pytest.mark.parametrize("table", ["empty", "full"])
def test_a_restarted_interpreter_is_refused(embedding, table):
    """The new interpreter gets an ImportError, not the old module emptied by
    the finalisation (or, on 3.14 and later, a crash on the old
    interpreter's freed objects)."""
    program, env = embedding
    proc = subprocess.run([str(program), table], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    filled = ["at-exit table full"] if table == "full" else []
    assert proc.stdout.splitlines() == [
        "round 1",
        *filled,
        "loaded True _Config ['rule_collections', 'rules', 'workflow_collections', "
        "'workflows']",
        "round 2",
        *filled,
        "ImportError: " + INTERPRETER_CHANGE,
    ]
