"""Loading the module, each case in a fresh interpreter: the host imports,
the namespace that loading builds, failed and repeated loads, loads under
other names and into a second interpreter."""

import json
import textwrap

import pytest

from conftest import HOST_FILES, run_python
from model import IN_CLASSIFY, IN_INIT
from support import interpreter_error
BOUND = ["__builtins__", "API_PREFIX", "_make_request", "config",
         "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", "get_nuvalo_mmd",
         "get_encrypted_searchable_fields", "get_mmd_meta", "__test__"]

# Run before each test's code: a report of the module's traceback entries
# and a way to hand results back as JSON.
PRELUDE = '''
import json, sys
from objects import module_entries

BOUND = %r

def attempt(action):
    """None, or [exception type, text, module entries] of what `action` raised."""
    try:
        action()
    except BaseException as exc:
        return [type(exc).__name__, str(exc), module_entries(exc)]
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


def at(*steps):
    """Traceback entries as a report gives them (JSON: lists)."""
    return [list(step) for step in steps]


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
                     ["ValueError", "bad sibling", at(IN_INIT.API_PREFIX)],
                     id="sibling-raises"),
        # The sibling imported: a missing name there is not looked for elsewhere.
        pytest.param({"orvane/helpers/constants.py": "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ()\n"},
                     ["ImportError", "cannot import name API_PREFIX", at(IN_INIT.API_PREFIX)],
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
                     ["ImportError", "cannot import name API_PREFIX", at(IN_INIT.API_PREFIX)],
                     "import constants; constants.API_PREFIX = '/fixed/'", id="API_PREFIX"),
        pytest.param({"util/communicator.py": "\n"},
                     ["ImportError", "cannot import name _make_request",
                      at(IN_INIT.MAKE_REQUEST)],
                     "import util.communicator as c; c._make_request = print",
                     id="_make_request"),
        pytest.param({"util/config.py": "\n"},
                     ["ImportError", "cannot import name config", at(IN_INIT.CONFIG)],
                     "import util.config as c; c.config = 'fixed'", id="config"),
        pytest.param({"constants.py": "API_PREFIX = '/fixed/'\n"},
                     ["ImportError",
                      "cannot import name IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE",
                      at(IN_INIT.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE)],
                     "import constants; constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = 1",
                     id="IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE"),
        pytest.param({"util/config.py": None},
                     ["ModuleNotFoundError", "No module named 'util.config'", at(IN_INIT.CONFIG)],
                     None, id="no-util-config"),
        pytest.param({"util/__init__.py": None, "util/config.py": None,
                      "util/communicator.py": None},
                     ["ModuleNotFoundError", "No module named 'util'", at(IN_INIT.MAKE_REQUEST)],
                     None, id="no-util"),
        pytest.param({"constants.py": None},
                     ["ModuleNotFoundError", "No module named 'constants'", at(IN_INIT.API_PREFIX)],
                     None, id="no-constants"),
        # An error from the look-up other than AttributeError passes as it is.
        pytest.param({"constants.py": "def __getattr__(name):\n"
                                      "    if name.startswith('__'):\n"
                                      "        raise AttributeError(name)\n"
                                      "    raise LookupError('no ' + name)\n"},
                     ["LookupError", "no API_PREFIX", at(IN_INIT.API_PREFIX)], None,
                     id="lookup-error"),
        # So does any error from the absolute import.
        pytest.param({"util/communicator.py": "raise RuntimeError('no transport')\n"},
                     ["RuntimeError", "no transport", at(IN_INIT.MAKE_REQUEST)], None,
                     id="host-raises"),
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
    assert result == {"first": at(IN_INIT.MAKE_REQUEST), "api_prefix": "/second/",
                      "request": True}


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
                  at(IN_CLASSIFY.ITERATE)],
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
    assert result == {"first": ["ImportError", "cannot import name API_PREFIX",
                                at(IN_INIT.API_PREFIX)],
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
        import builtins, importlib.util, _imp, types
        spec = importlib.util.find_spec("orvane.helpers.helper")
        real = sys.modules.pop("builtins")
        odd = {"__builtins__": {}, "_imp": _imp, "spec": spec}
        first = attempt(lambda: exec("_imp.exec_dynamic(_imp.create_dynamic(spec))", odd))
        sys.modules["builtins"] = real
        for name, values in (("constants", {"API_PREFIX": "/",
                                            "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE": ()}),
                             ("util", {"__path__": []}), ("util.config", {"config": None}),
                             ("util.communicator", {"_make_request": None})):
            sys.modules[name] = types.ModuleType(name)
            vars(sys.modules[name]).update(values)
        import orvane.helpers.helper as h
        del h.get_nuvalo_mmd
        builtins.get_nuvalo_mmd = lambda: []
        report(first=first[0], bound=h.__builtins__ is builtins,
               summary=len(h.get_mmd_meta()))
    """, host=False)
    assert result == {"first": "ModuleNotFoundError", "bound": True, "summary": 4}


# Run in a new interpreter: a create step of each copy, what each raised.
CREATE_EACH = """
import importlib.util, json
def create(name, path):
    try:
        spec = importlib.util.spec_from_file_location(name, path)
        importlib.util.module_from_spec(spec)
    except BaseException as exc:
        return [type(exc).__name__, str(exc)]
with open(%r, 'w') as f:
    json.dump([create(name, path) for name, path in %r], f)
"""


@pytest.mark.parametrize("order", ["the first copy first", "the second copy first"])
def test_a_second_copy_of_the_library_loads_beside_the_first(tmp_path, order):
    """A host that vendors the package twice loads two copies of the library
    (two files of the same build: the dynamic loader makes one copy of a
    file reached under two names); each keeps its own mark of the interpreter
    it was loaded into, so neither refuses that interpreter, and each still
    refuses any other."""
    result = run(tmp_path, NEW_INTERPRETER, """
        import importlib.util, os, shutil, tempfile
        import orvane.helpers.helper as h
        copy = os.path.join(os.getcwd(), "vendored", os.path.basename(h.__file__))
        os.makedirs(os.path.dirname(copy))
        shutil.copyfile(h.__file__, copy)

        def fresh(name, path):
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        second = fresh("vendored.helper", copy)
        again = [("orvane.helpers.helper", h.__file__), ("vendored.helper", copy)]
        if ORDER == "the second copy first":
            again.reverse()
        loaded = {}
        outcomes = [attempt(lambda: loaded.setdefault(name, fresh(name, path)))
                    for name, path in again]
        # A new interpreter is still refused by each copy.
        out = tempfile.mktemp(dir=os.getcwd())
        ran = in_new_interpreter(CREATE_EACH % (out, again))
        sub = None
        if ran is not None:
            with open(out) as f:
                sub = json.load(f)
        report(outcomes=outcomes,
               same=[loaded["orvane.helpers.helper"] is h, loaded["vendored.helper"] is second],
               distinct=second is not h,
               works=second.get_encrypted_searchable_fields([{"encrypted": 1, "name": "n"}]),
               sub=sub)
    """.replace("ORDER", repr(order)).replace("CREATE_EACH", repr(CREATE_EACH)))
    assert result.pop("sub") in (None, [INTERPRETER_CHANGE, INTERPRETER_CHANGE])
    assert result == {"outcomes": [None, None], "same": [True, True], "distinct": True,
                      "works": [["n"], [], []]}


# A host that loads a copy of the library itself, runs only the create step
# (which marks the interpreter), drops the module and unloads the library.
UNLOAD_A_COPY = """
import ctypes, _ctypes, importlib.machinery, importlib.util, os, shutil, sys
origin = importlib.util.find_spec("orvane.helpers.helper").origin
copy = os.path.join(os.getcwd(), "copy_" + os.path.basename(origin))
shutil.copyfile(origin, copy)
library = ctypes.PyDLL(copy)
library.PyInit_helper.restype = ctypes.c_void_p
definition = library.PyInit_helper()
create = ctypes.pythonapi.PyModule_FromDefAndSpec2
create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
create.restype = ctypes.py_object
module = create(definition, importlib.machinery.ModuleSpec("copy.helper", None),
                sys.api_version)
print("created", type(module).__name__)
del module
_ctypes.dlclose(library._handle)
with open("/proc/self/maps") as maps:
    print("mapped" if copy in maps.read() else "unloaded")
sys.stdout.flush()
"""


def test_a_copy_unloaded_after_its_create_step_leaves_nothing_that_needs_it(tmp_path):
    """What the create step leaves in the interpreter (its mark) is freed at
    exit without the unloaded library's code: the process exits 0, where a
    destructor pointing into the library would crash it."""
    proc = run_python(tmp_path, UNLOAD_A_COPY, check=False)
    if "mapped" in proc.stdout.split():
        pytest.skip("the dynamic loader kept the library mapped")
    assert (proc.returncode, proc.stdout.split()) == (0, ["created", "module", "unloaded"]), \
        proc.stderr
    assert proc.stderr == ""


NEW_INTERPRETER = '''
def in_new_interpreter(code):
    """Runs `code` in a new interpreter that shares the process's import
    state (the old, "legacy" kind, which loads single-phase extensions such
    as the tests' own helpers); None when this interpreter has no module for
    that."""
    try:
        import _interpreters as interpreters
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            return None
    for kwargs in ({"config": "legacy"}, {"isolated": False}, {}):
        try:
            interp = interpreters.create(**kwargs)
        except TypeError:
            continue
        break
    failed = interpreters.run_string(interp, code)  # 3.13 on: returns what it raised
    if failed is not None:
        raise RuntimeError("the new interpreter failed: %s" % (failed,))
    return interp
'''


ISOLATED_INTERPRETER = '''
def in_isolated_interpreter(code):
    """Runs `code` in a new isolated interpreter (its own GIL, and only
    extensions that declare support for such interpreters may load): the
    default kind of concurrent.interpreters from 3.14, made through
    _interpreters or _xxsubinterpreters on 3.12 and 3.13.  None before 3.12,
    where there is no such kind."""
    if sys.version_info < (3, 12):
        return None
    try:
        from concurrent import interpreters
    except ImportError:
        pass
    else:
        interp = interpreters.create()
        interp.exec(code)
        return interp
    try:
        import _interpreters as low
        interp = low.create("isolated")
    except ImportError:
        import _xxsubinterpreters as low
        interp = low.create(isolated=True)
    failed = low.run_string(interp, code)
    if failed is not None:
        raise RuntimeError("the new interpreter failed: %s" % (failed,))
    return interp
'''

# Run in a new interpreter: an import of the module; what it raised.
IMPORT_THERE = """
import json
try:
    import orvane.helpers.helper
    result = None
except BaseException as exc:
    result = [type(exc).__name__, str(exc)]
with open(OUT, "w") as f:
    json.dump(result, f)
"""

# CPython's own refusal, before the module's code runs: the module does not
# declare that it supports isolated interpreters.
NOT_IN_SUBINTERPRETERS = ["ImportError", "module orvane.helpers.helper does not support loading "
                          "in subinterpreters"]


@pytest.mark.parametrize("kind, first, expected", [
    ("isolated", "loaded in the main interpreter", NOT_IN_SUBINTERPRETERS),
    ("isolated", "not loaded yet", NOT_IN_SUBINTERPRETERS),
    ("legacy", "loaded in the main interpreter", INTERPRETER_CHANGE),
])
def test_which_refusal_a_subinterpreter_gets(tmp_path, kind, first, expected):
    """An isolated interpreter is refused by CPython itself, whether or not
    the module was loaded elsewhere, and the refusal leaves no mark: the
    main interpreter loads the module after it.  A legacy one, where the
    module runs, gets the module's own refusal."""
    result = run(tmp_path, NEW_INTERPRETER, ISOLATED_INTERPRETER, """
        import os, tempfile
        if FIRST == "loaded in the main interpreter":
            import orvane.helpers.helper
        out = tempfile.mktemp(dir=os.getcwd())
        make = in_isolated_interpreter if KIND == "isolated" else in_new_interpreter
        if make(IMPORT_THERE.replace("OUT", repr(out))) is None:
            report(skip=True)
        else:
            with open(out) as f:
                there = json.load(f)
            import orvane.helpers.helper as h
            report(there=there, here=h.get_encrypted_searchable_fields([]))
    """.replace("IMPORT_THERE", repr(IMPORT_THERE)).replace("KIND", repr(kind))
       .replace("FIRST", repr(first)))
    if result.get("skip"):
        pytest.skip("no %s subinterpreters here" % kind)
    assert result == {"there": expected, "here": [[], [], []]}


# Run in the new interpreter: the module loaded there first, with a function
# of its own found in that interpreter's builtins alone.
IN_NEW_INTERPRETER = """
import builtins, json
try:
    import orvane.helpers.helper as h
    del h.get_nuvalo_mmd
    builtins.get_nuvalo_mmd = lambda: [{"type": "t", "displayName": "D", "attributes": []}]
    result = dict(bound=h.__builtins__ is builtins, types=list(h.get_mmd_meta())[:1])
except BaseException as exc:
    result = dict(error=[type(exc).__name__, str(exc)])
with open(OUT, "w") as f:
    json.dump(result, f)
"""


def test_loaded_first_in_a_subinterpreter_it_binds_that_interpreters_builtins(tmp_path):
    result = run(tmp_path, NEW_INTERPRETER, """
        import os, tempfile
        out = tempfile.mktemp(dir=os.getcwd())
        if in_new_interpreter(CODE.replace("OUT", repr(out))) is None:
            report(skip=True)
        else:
            with open(out) as f:
                report(**json.load(f))
    """.replace("CODE", repr(IN_NEW_INTERPRETER)))
    if result.get("skip"):
        pytest.skip("no module to make a subinterpreter with")
    assert result == {"bound": True, "types": ["t"]}


# Run in an interpreter: the entry that holds the module's mark in the
# interpreter's state dict (a host reaches the dict through ctypes) is given
# `mark` (from MARK: a new object, or the mark itself, found by its address),
# then a create step; what it raised.
WITH_A_MARK = """
import ctypes, importlib.util, json
api = ctypes.pythonapi
get_interpreter = getattr(api, "PyInterpreterState_Get", None) or api._PyInterpreterState_Get
get_interpreter.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
api.PyInterpreterState_GetDict.restype = ctypes.py_object
state = api.PyInterpreterState_GetDict(get_interpreter())
api.Py_IncRef(ctypes.py_object(state))  # borrowed, and ctypes keeps what a py_object result gives
state[KEY] = MARK
try:
    importlib.util.module_from_spec(importlib.util.find_spec("orvane.helpers.helper"))
    result = None
except BaseException as exc:
    result = [type(exc).__name__, str(exc)]
del state[KEY]
with open(OUT, "w") as f:
    json.dump(result, f)
"""


@pytest.mark.parametrize("where, mark", [
    ("another interpreter", "remade"),
    ("another interpreter", "the mark itself"),
    ("its own, the mark dropped", "remade"),
])
def test_a_remade_or_moved_mark_admits_no_interpreter(tmp_path, where, mark):
    """A mark that a host remakes (an object like it, under its key) does not
    admit another interpreter, nor its own once the module's mark was dropped
    (as it is when the interpreter is finalised, after which a new one may
    have the same address); the mark itself, moved into another
    interpreter's dict, does not admit that one."""
    result = run(tmp_path, NEW_INTERPRETER, """
        import ctypes, os, tempfile
        import orvane.helpers.helper
        api = ctypes.pythonapi
        get_interpreter = (getattr(api, "PyInterpreterState_Get", None)
                           or api._PyInterpreterState_Get)
        get_interpreter.restype = ctypes.c_void_p
        api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
        api.PyInterpreterState_GetDict.restype = ctypes.py_object
        state = api.PyInterpreterState_GetDict(get_interpreter())
        api.Py_IncRef(ctypes.py_object(state))  # borrowed (see above)
        marks = [key for key in state if str(key).startswith("orvane.helpers.helper.")]
        key = marks[0]
        out = tempfile.mktemp(dir=os.getcwd())
        code = CODE
        if KIND == "remade":
            value = "%s()" % type(state[key]).__name__  # a builtin type
        else:
            value = "ctypes.cast(%d, ctypes.py_object).value" % id(state[key])
        for placeholder, text in [("KEY", repr(key)), ("OUT", repr(out)), ("MARK", value)]:
            code = code.replace(placeholder, text)
        if WHERE == "another interpreter":
            ran = in_new_interpreter(code) is not None
        else:
            del state[key]
            exec(code, {})
            ran = True
        if not ran:
            report(skip=True)
        else:
            with open(out) as f:
                report(marks=len(marks), outcome=json.load(f))
    """.replace("CODE", repr(WITH_A_MARK)).replace("WHERE", repr(where))
       .replace("KIND", repr(mark)))
    if result.get("skip"):
        pytest.skip("no module to make a subinterpreter with")
    assert result == {"marks": 1, "outcome": INTERPRETER_CHANGE}
