"""Loading the module, each case in a fresh interpreter: the host imports,
the namespace that loading builds, failed and repeated loads, loads under
other names and into a second interpreter."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST_FILES, run_python
from support import interpreter_error

INIT = "init orvane.helpers.helper"
BOUND = ["__builtins__", "API_PREFIX", "_make_request", "config",
         "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", "get_nuvalo_mmd",
         "get_encrypted_searchable_fields", "get_mmd_meta", "__test__"]

# Run before each test's code: a report of the module's traceback entries
# and a way to hand results back as JSON.
PRELUDE = '''
import json, sys

BOUND = %r

def entries(exc):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "orvane/helpers/helper":
            found.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return found

def attempt(action):
    """None, or [exception type, text, module entries] of what `action` raised."""
    try:
        action()
    except BaseException as exc:
        return [type(exc).__name__, str(exc), entries(exc)]
    return None

def load():
    import orvane.helpers.helper

def report(**values):
    print("REPORT " + json.dumps(values))
''' % (BOUND,)


def run(tmp_path, *code, files=None, host=True):
    """Runs the parts of `code` after PRELUDE in a fresh interpreter, with
    the host modules (unless `host` is false) and `files` written; returns
    what the code passed to report()."""
    all_files = dict(HOST_FILES) if host else {}
    all_files.update(files or {})
    source = PRELUDE + "".join(textwrap.dedent(part) for part in code)
    proc = run_python(tmp_path, source, files=all_files)
    reports = [line[len("REPORT "):] for line in proc.stdout.splitlines()
               if line.startswith("REPORT ")]
    assert len(reports) == 1, proc.stdout + proc.stderr
    return json.loads(reports[0])


def test_namespace_after_load(tmp_path):
    files = {
        # Each host module notes which names the namespace held when it was
        # imported: every statement is complete before the next begins.
        "util/communicator.py": """
            import sys
            _namespace = vars(sys.modules["orvane.helpers.helper"])
            seen = [name for name in sys.modules["__main__"].BOUND if name in _namespace]
            def _make_request(*args, **kwargs):
                return {}
        """,
        "util/config.py": """
            import sys
            _namespace = vars(sys.modules["orvane.helpers.helper"])
            seen = [name for name in sys.modules["__main__"].BOUND if name in _namespace]
            config = object()
        """,
    }
    result = run(tmp_path, """
        import orvane.helpers.helper as h
        import builtins, constants, util.communicator, util.config
        namespace = vars(h)
        report(
            order=[name for name in namespace if name in BOUND],
            seen_at_7=util.communicator.seen,
            seen_at_8=util.config.seen,
            builtins=h.__builtins__ is builtins,
            test=[type(h.__test__).__name__, len(h.__test__)],
            host=[h.API_PREFIX is constants.API_PREFIX,
                  h._make_request is util.communicator._make_request,
                  h.config is util.config.config,
                  h.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE
                  is constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE],
            name=h.__name__,
            package=h.__package__,
            file=h.__file__ == h.__spec__.origin,
            loader=h.__loader__ is h.__spec__.loader,
            path=hasattr(h, "__path__"),
            doc=type(h.__doc__).__name__,
            module=[getattr(h, name).__module__ for name in BOUND[5:8]],
        )
    """, files=files)
    assert result == {
        "order": BOUND,
        "seen_at_7": ["__builtins__", "API_PREFIX"],
        "seen_at_8": ["__builtins__", "API_PREFIX", "_make_request"],
        "builtins": True,
        "test": ["dict", 0],
        "host": [True, True, True, True],
        "name": "orvane.helpers.helper",
        "package": "orvane.helpers",
        "file": True,
        "loader": True,
        "path": False,
        "doc": "str",
        "module": ["orvane.helpers.helper"] * 3,
    }


SIBLING_CONSTANTS = """
    API_PREFIX = "/sibling/"
    IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("sibling",)
"""

REPORT_HOST_NAMES = """
    error = attempt(load)
    h = sys.modules.get("orvane.helpers.helper")
    report(
        error=error,
        api_prefix=getattr(h, "API_PREFIX", None),
        ignore=getattr(h, "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", None),
        request=getattr(getattr(h, "_make_request", None), "__module__", None),
        config=type(getattr(h, "config", None)).__module__,
        loaded=sorted(name for name in sys.modules
                      if name.split(".")[-1] in ("constants", "communicator", "config")),
    )
"""

TOP_LEVEL = {"api_prefix": "/api/v1/", "ignore": ["hidden"], "request": "util.communicator",
             "config": "util.config"}


@pytest.mark.parametrize(
    "files, expected",
    [
        pytest.param({}, dict(TOP_LEVEL, loaded=["constants", "util.communicator",
                                                  "util.config"]), id="top-level"),
        pytest.param(
            {"orvane/helpers/constants.py": SIBLING_CONSTANTS},
            dict(TOP_LEVEL, api_prefix="/sibling/", ignore=["sibling"],
                 loaded=["orvane.helpers.constants", "util.communicator", "util.config"]),
            id="sibling-constants"),
        pytest.param(
            {"orvane/helpers/util/communicator.py": "def _make_request(): pass\n",
             "orvane/helpers/util/config.py": "class Config: pass\nconfig = Config()\n"},
            dict(TOP_LEVEL, request="orvane.helpers.util.communicator",
                 config="orvane.helpers.util.config",
                 loaded=["constants", "orvane.helpers.util.communicator",
                         "orvane.helpers.util.config"]),
            id="sibling-util"),
        # An ImportError of any kind from the sibling: the top-level module serves.
        pytest.param(
            {"orvane/helpers/constants.py": "import no_such_module_anywhere\n"},
            dict(TOP_LEVEL, loaded=["constants", "util.communicator", "util.config"]),
            id="sibling-module-not-found"),
        pytest.param(
            {"orvane/helpers/constants.py": "class Broken(ImportError): pass\n"
                                            "raise Broken('half installed')\n"},
            dict(TOP_LEVEL, loaded=["constants", "util.communicator", "util.config"]),
            id="sibling-import-error-subclass"),
    ],
)
def test_host_modules_relative_first_then_absolute(tmp_path, files, expected):
    result = run(tmp_path, REPORT_HOST_NAMES, files=files)
    assert result == dict(expected, error=None)


@pytest.mark.parametrize(
    "files, error",
    [
        # Not an ImportError: no second attempt, although a top-level module exists.
        pytest.param({"orvane/helpers/constants.py": "raise ValueError('bad sibling')\n"},
                     ["ValueError", "bad sibling", [[INIT, 6]]], id="sibling-raises"),
        # The sibling imported: a missing name there is not looked for elsewhere.
        pytest.param({"orvane/helpers/constants.py": "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ()\n"},
                     ["ImportError", "cannot import name API_PREFIX", [[INIT, 6]]],
                     id="sibling-lacks-name"),
    ],
)
def test_sibling_that_fails_the_load(tmp_path, files, error):
    assert run(tmp_path, REPORT_HOST_NAMES, files=files)["error"] == error


def test_sibling_constants_imported_twice(tmp_path):
    """Line 9 imports `constants` anew: a replacement made in between is
    what it reads."""
    files = {"util/config.py": """
        import sys, types
        replacement = types.ModuleType("constants")
        replacement.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = "replaced"
        sys.modules["constants"] = replacement
        config = object()
    """}
    result = run(tmp_path, REPORT_HOST_NAMES, files=files)
    assert (result["api_prefix"], result["ignore"]) == ("/api/v1/", "replaced")


@pytest.mark.parametrize(
    "files, error, fix",
    [
        # (host files that replace the usual ones, None to leave one out; the
        # error; a fix before the retry)
        pytest.param({"constants.py": "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ()\n"},
                     ["ImportError", "cannot import name API_PREFIX", [[INIT, 6]]],
                     "import constants; constants.API_PREFIX = '/fixed/'", id="API_PREFIX"),
        pytest.param({"util/communicator.py": "\n"},
                     ["ImportError", "cannot import name _make_request", [[INIT, 7]]],
                     "import util.communicator as c; c._make_request = print",
                     id="_make_request"),
        pytest.param({"util/config.py": "\n"},
                     ["ImportError", "cannot import name config", [[INIT, 8]]],
                     "import util.config as c; c.config = 'fixed'", id="config"),
        pytest.param({"constants.py": "API_PREFIX = '/fixed/'\n"},
                     ["ImportError",
                      "cannot import name IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", [[INIT, 9]]],
                     "import constants; constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = 1",
                     id="IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE"),
        pytest.param({"util/config.py": None},
                     ["ModuleNotFoundError", "No module named 'util.config'", [[INIT, 8]]],
                     None, id="no-util-config"),
        pytest.param({"util/__init__.py": None, "util/config.py": None,
                      "util/communicator.py": None},
                     ["ModuleNotFoundError", "No module named 'util'", [[INIT, 7]]],
                     None, id="no-util"),
        pytest.param({"constants.py": None},
                     ["ModuleNotFoundError", "No module named 'constants'", [[INIT, 6]]],
                     None, id="no-constants"),
        # An error from the look-up other than AttributeError passes as it is.
        pytest.param({"constants.py": "def __getattr__(name):\n"
                                      "    if name.startswith('__'):\n"
                                      "        raise AttributeError(name)\n"
                                      "    raise LookupError('no ' + name)\n"},
                     ["LookupError", "no API_PREFIX", [[INIT, 6]]], None, id="lookup-error"),
        # So does any error from the absolute import.
        pytest.param({"util/communicator.py": "raise RuntimeError('no transport')\n"},
                     ["RuntimeError", "no transport", [[INIT, 7]]], None, id="host-raises"),
    ],
)
def test_failed_load_and_retry(tmp_path, files, error, fix):
    host = dict(HOST_FILES, **files)
    host = {name: text for name, text in host.items() if text is not None}
    result = run(tmp_path, """
        first = attempt(load)
        left = [name for name in ("orvane.helpers.helper",) if name in sys.modules]
        retry = None
        if FIX:
            exec(FIX)
            retry = attempt(load)
            h = sys.modules["orvane.helpers.helper"]
            retry = retry or [name for name in vars(h) if name in BOUND]
        report(first=first, left=left, retry=retry)
    """.replace("FIX", repr(fix)), files=host, host=False)
    assert result["first"] == error
    assert result["left"] == []
    if fix:
        assert result["retry"] == BOUND


def test_retry_binds_every_name_anew(tmp_path):
    """After a failure at line 7 the next load binds every name anew."""
    files = {"util/communicator.py": "\n"}
    result = run(tmp_path, """
        first = attempt(load)
        import constants, util.communicator
        constants.API_PREFIX = "/second/"
        util.communicator._make_request = len
        load()
        h = sys.modules["orvane.helpers.helper"]
        report(first=first[2], api_prefix=h.API_PREFIX, request=h._make_request is len)
    """, files=files)
    assert result == {"first": [[INIT, 7]], "api_prefix": "/second/", "request": True}


def test_import_after_removal_from_sys_modules_gives_the_same_module(tmp_path):
    result = run(tmp_path, """
        import orvane.helpers.helper as first
        first.API_PREFIX = "/changed/"
        first.marker = 1
        first.__doc__ = "changed by the host"
        functions = [first.get_mmd_meta, first.get_nuvalo_mmd]
        del sys.modules["orvane.helpers.helper"]
        import importlib
        second = importlib.import_module("orvane.helpers.helper")
        report(
            same=second is first,
            registered=sys.modules["orvane.helpers.helper"] is first,
            api_prefix=second.API_PREFIX,
            marker=second.marker,
            doc=second.__doc__,
            functions=[second.get_mmd_meta, second.get_nuvalo_mmd] == functions,
        )
    """)
    assert result == {"same": True, "registered": True, "api_prefix": "/changed/",
                      "marker": 1, "doc": "changed by the host", "functions": True}


def test_load_binds_the_builtins_module_without_importing_it(tmp_path):
    # The exec step runs from a frame whose globals lack __builtins__, with an
    # __import__ hook that records every import.
    result = run(tmp_path, """
        import builtins, importlib.util, types, _imp
        spec = importlib.util.find_spec("orvane.helpers.helper")
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        imported = []
        real_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            imported.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = recording_import
        run_exec = types.FunctionType(
            compile("_imp.exec_dynamic(module)", "<loader>", "eval"),
            {"_imp": _imp, "module": module})
        outcome = attempt(run_exec)
        builtins.__import__ = real_import
        report(outcome=outcome, builtins=module.__builtins__ is builtins,
               imported="builtins" in imported)
    """)
    assert result == {"outcome": None, "builtins": True, "imported": False}


LOAD_AS = """
    import importlib, importlib.util
    origin = importlib.util.find_spec("orvane.helpers.helper").origin

    def load_as(name):
        found = importlib.util.spec_from_file_location(name, origin)
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        found.loader.exec_module(module)
        return module
"""


@pytest.mark.parametrize("name", ["helper", "other.helper"])
def test_load_under_another_name(tmp_path, name):
    result = run(tmp_path, LOAD_AS, """
        m = load_as(NAME)
        again = importlib.import_module("orvane.helpers.helper")
        report(
            both=[sys.modules[NAME] is m, sys.modules["orvane.helpers.helper"] is m],
            again=again is m,
            name=m.__name__,
            modules=[getattr(m, f).__module__ for f in BOUND[5:8]],
            api_prefix=m.API_PREFIX,
            error=attempt(lambda: m.get_encrypted_searchable_fields(None)),
        )
    """.replace("NAME", repr(name)))
    not_iterable = interpreter_error(lambda: iter(None))
    assert result == {
        "both": [True, True],
        "again": True,
        "name": name,
        "modules": ["orvane.helpers.helper"] * 3,
        "api_prefix": "/api/v1/",
        "error": [not_iterable[0].__name__, not_iterable[1],
                  [["orvane.helpers.helper.get_encrypted_searchable_fields", 28]]],
    }


def test_load_under_another_name_keeps_an_existing_entry(tmp_path):
    result = run(tmp_path, LOAD_AS, """
        sentinel = object()
        sys.modules["orvane.helpers.helper"] = sentinel
        m = load_as("helper")
        report(kept=sys.modules["orvane.helpers.helper"] is sentinel,
               works=m.get_encrypted_searchable_fields([]) == ([], [], []))
    """)
    assert result == {"kept": True, "works": True}


def test_load_under_another_name_after_a_normal_load(tmp_path):
    result = run(tmp_path, LOAD_AS, """
        import orvane.helpers.helper as h
        h.API_PREFIX = "/changed/"
        m = load_as("helper")
        report(same=m is h, api_prefix=m.API_PREFIX)
    """)
    assert result == {"same": True, "api_prefix": "/changed/"}


def test_failed_load_under_another_name_leaves_nothing_behind(tmp_path):
    files = {"constants.py": "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ()\n"}
    result = run(tmp_path, LOAD_AS, """
        first = attempt(lambda: load_as("helper"))
        left = "orvane.helpers.helper" in sys.modules
        import constants
        constants.API_PREFIX = "/fixed/"
        h = importlib.import_module("orvane.helpers.helper")
        report(first=first, left=left, api_prefix=h.API_PREFIX,
               functions=[name for name in BOUND[5:8] if hasattr(h, name)])
    """, files=files)
    assert result == {"first": ["ImportError", "cannot import name API_PREFIX", [[INIT, 6]]],
                      "left": False, "api_prefix": "/fixed/", "functions": BOUND[5:8]}


def test_create_step_copies_what_the_import_found(tmp_path):
    """loader, origin, parent and submodule_search_locations (when not None)
    become __loader__, __file__, __package__ and __path__; a missing one is
    left out, any other error from reading one fails the step."""
    result = run(tmp_path, LOAD_AS, """
        import _imp
        loader = object()

        class Found:
            name = "pkg.helper"
            parent = None
            submodule_search_locations = ["/somewhere"]

        Found.loader = loader
        Found.origin = origin
        full = _imp.create_dynamic(Found())

        class Bare:
            name = "bare.helper"
            parent = "bare"
            submodule_search_locations = None

        Bare.origin = origin
        bare = _imp.create_dynamic(Bare())

        class Failing(Bare):
            @property
            def loader(self):
                raise ValueError("no loader")

        report(
            full=[full.__name__, full.__file__ == origin, full.__loader__ is loader,
                  full.__package__, full.__path__],
            bare=[bare.__name__, bare.__loader__, bare.__package__, hasattr(bare, "__path__")],
            failing=attempt(lambda: _imp.create_dynamic(Failing())),
        )
    """)
    assert result == {
        "full": ["pkg.helper", True, True, None, ["/somewhere"]],
        "bare": ["bare.helper", None, "bare", False],
        "failing": ["ValueError", "no loader", []],
    }


def test_second_module_object_is_refused(tmp_path):
    """Two create steps before either exec step make two module objects; the
    exec step of the second is refused."""
    result = run(tmp_path, LOAD_AS, """
        first_found = importlib.util.spec_from_file_location("helper", origin)
        second_found = importlib.util.spec_from_file_location("other.helper", origin)
        first = importlib.util.module_from_spec(first_found)
        second = importlib.util.module_from_spec(second_found)
        first_found.loader.exec_module(first)
        error = attempt(lambda: second_found.loader.exec_module(second))
        report(distinct=first is not second, error=error,
               registered=sys.modules["orvane.helpers.helper"] is first,
               untouched=[name for name in BOUND if name in vars(second)])
    """)
    assert result == {
        "distinct": True,
        "error": ["RuntimeError",
                  "Module 'helper' has already been imported. Re-initialisation is not "
                  "supported.", []],
        "registered": True,
        "untouched": [],
    }


SUBINTERPRETER = '''
try:
    import _testcapi
    run_in_subinterp = _testcapi.run_in_subinterp
except (ImportError, AttributeError):
    report(skip=True)
    raise SystemExit(0)

def in_subinterpreter():
    """Imports the module in a new interpreter; what it raised, or None."""
    import os, tempfile
    out = tempfile.mktemp()
    run_in_subinterp("""
import json
try:
    import orvane.helpers.helper
    result = None
except BaseException as exc:
    result = [type(exc).__name__, str(exc)]
with open(%r, "w") as f:
    json.dump(result, f)
""" % out)
    with open(out) as f:
        return json.load(f)
'''

INTERPRETER_CHANGE = ["ImportError", "Interpreter change detected - this module can only be "
                      "loaded into one interpreter per process."]


def test_second_interpreter_is_refused(tmp_path):
    result = run(tmp_path, SUBINTERPRETER, """
        import orvane.helpers.helper as h
        report(sub=in_subinterpreter(), still=h.get_encrypted_searchable_fields([]))
    """)
    if result.get("skip"):
        pytest.skip("no _testcapi.run_in_subinterp")
    assert result == {"sub": INTERPRETER_CHANGE, "still": [[], [], []]}


def test_second_interpreter_is_refused_after_a_failed_load(tmp_path):
    files = {"constants.py": "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ()\n"}
    result = run(tmp_path, SUBINTERPRETER, """
        first = attempt(load)
        report(first=first[1], sub=in_subinterpreter())
    """, files=files)
    if result.get("skip"):
        pytest.skip("no _testcapi.run_in_subinterp")
    assert result == {"first": "cannot import name API_PREFIX", "sub": INTERPRETER_CHANGE}


# An embedding application that runs the interpreter twice in one process.
EMBED = r"""
#include <Python.h>
#include <stdio.h>

static const char* const round_code =
    "try:\n"
    "    import orvane.helpers.helper as h\n"
    "    print('loaded', h.get_mmd_meta is not None, type(h.config).__name__,\n"
    "          sorted(h.get_mmd_meta()))\n"
    "except ImportError as exc:\n"
    "    print('ImportError:', exc)\n";

int main(void) {
    for (int round = 1; round <= 2; ++round) {
        Py_Initialize();
        printf("round %d\n", round);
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
    import shutil
    import sysconfig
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


def test_a_restarted_interpreter_is_refused(tmp_path):
    """An application that finalises the interpreter and initialises a new
    one gets an ImportError in the new one, not the old module emptied by
    the finalisation."""
    import shutil
    import sysconfig
    flags = embedding_flags()
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if flags is None or compiler is None:
        pytest.skip("no config script or C compiler for an embedding program")
    source = tmp_path / "embed.c"
    source.write_text(EMBED)
    program = tmp_path / "embed"
    cflags, ldflags = flags
    built = subprocess.run([compiler, *cflags, str(source), "-o", str(program), *ldflags],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    for name, text in HOST_FILES.items():
        path = tmp_path / "host" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    paths = sysconfig.get_paths()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(tmp_path / "host"), paths["platlib"], paths["purelib"]])
    proc = subprocess.run([str(program)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == [
        "round 1",
        "loaded True _Config ['rule_collections', 'rules', 'workflow_collections', "
        "'workflows']",
        "round 2",
        "ImportError: " + INTERPRETER_CHANGE[1],
    ]


@pytest.mark.parametrize("entry", ["missing", "another module"])
def test_load_leaves_sys_modules_builtins_alone(tmp_path, entry):
    """Whatever sys.modules holds under "builtins", the load binds the
    interpreter's own builtins and changes nothing else in sys.modules."""
    result = run(tmp_path, """
        import builtins, types
        import constants, util.communicator, util.config
        real = sys.modules.pop("builtins")
        if ENTRY == "another module":
            stand_in = types.ModuleType("builtins")
            vars(stand_in).update(vars(real))
            sys.modules["builtins"] = stand_in
        before = dict(sys.modules)
        import orvane.helpers.helper as h
        after = dict(sys.modules)
        sys.modules["builtins"] = real
        # A function of the module's own, deleted from its namespace, is
        # looked up in the real builtins.
        del h.get_encrypted_searchable_fields
        builtins.get_encrypted_searchable_fields = lambda attrs: ([], ["builtin"], [])
        h.get_nuvalo_mmd = lambda: [{"attributes": [], "displayName": "D", "type": "t"}]
        report(
            added=sorted(set(after) - set(before)),
            changed=sorted(name for name in before if after.get(name) is not before[name]),
            bound=h.__builtins__ is builtins,
            summary=h.get_mmd_meta()["t"]["datetime_fields"],
            operator=attempt(lambda: __import__("operator")),
        )
    """.replace("ENTRY", repr(entry)))
    assert result == {
        "added": ["orvane", "orvane.helpers", "orvane.helpers.helper"],
        "changed": [],
        "bound": True,
        "summary": ["builtin"],
        "operator": None,
    }


def test_retry_falls_back_to_the_builtins_it_found(tmp_path):
    """A load that failed where the builtins looked different leaves no trace
    in the retry: names missing from the namespace are looked up in the
    builtins that the successful load found."""
    result = run(tmp_path, """
        import builtins, importlib.util, _imp
        from orvane_mmd import host
        spec = importlib.util.find_spec("orvane.helpers.helper")
        real = sys.modules.pop("builtins")
        odd = {"__builtins__": {}, "_imp": _imp, "spec": spec}
        first = attempt(lambda: exec("_imp.exec_dynamic(_imp.create_dynamic(spec))", odd))
        sys.modules["builtins"] = real
        host.install(config=None, make_request=None)
        import orvane.helpers.helper as h
        del h.get_nuvalo_mmd
        builtins.get_nuvalo_mmd = lambda: []
        report(first=first[0], bound=h.__builtins__ is builtins,
               summary=len(h.get_mmd_meta()))
    """, host=False)
    assert result == {"first": "ModuleNotFoundError", "bound": True, "summary": 4}
