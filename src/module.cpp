// orvane.helpers.helper: the module definition, its two-step load and the
// names it imports from the host application.
//
// The exec step runs the module body, which reads as this Python; a failed
// load names the line (as numbered here) of the step that failed:
//
//    1  # __builtins__ and the entry in sys.modules, bound before line 6
//    ..
//    6  from constants import API_PREFIX
//    7  from util.communicator import _make_request
//    8  from util.config import config
//    9  from constants import IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE
//    ..
//   12  def get_nuvalo_mmd(): ...                         (fetch.cpp)
//    ..
//   23  def get_encrypted_searchable_fields(attribute): ...  (classify.cpp)
//    ..
//   40  def get_mmd_meta(): ...                           (summary.cpp)
//    ..
//    1  __test__ = {}
//
// Each import is tried relative to the module's package first, and
// absolutely when that fails with ImportError.
#include <cstdio>

#include "classify.hpp"
#include "function.hpp"
#include "names.hpp"
#include "refs.hpp"
#include "traceback.hpp"
#include "version.hpp"

// The rows of the functions, each defined beside its body (the
// classification's is declared in classify.hpp, for the summary).
extern FunctionDef fetch_function;    // get_nuvalo_mmd, fetch.cpp
extern FunctionDef summary_function;  // get_mmd_meta, summary.cpp

namespace {

// The lines of the listing above, by step; the functions' lines are in
// their rows.
namespace lines {
constexpr int module = 1;  // what the load binds around the statements
constexpr int api_prefix = 6;
constexpr int make_request = 7;
constexpr int config = 8;
constexpr int ignore_reverse_indexing = 9;
}  // namespace lines

// The function objects that the module body makes, in its order.
FunctionDef* const functions[] = {&fetch_function, &classify_function, &summary_function};

const char* const helper_doc =
    "Model-metadata helpers for the search service: fetches the platform's "
    "model metadata through the host's request function and summarises, per "
    "module, its encrypted, date-time and JSON-object fields, display name "
    "and replication flag.";

// The module loads once per process, into one interpreter.
struct LoadState {
    // Whether an interpreter has run the create step; that one carries the
    // mark below.
    bool interpreter_recorded = false;
    // The mark and the interpreter it was put into, by address alone: both
    // are compared with what the running interpreter holds, never followed.
    // The mark is held (never released) so that no other object can take
    // its address while the process lives.
    ProcessRef<> mark;
    PyInterpreterState* marked_interpreter = nullptr;
    ProcessRef<> module;  // once the exec step has begun; each function
                          // holds the namespace it reads
    bool registered_alias = false;
};
LoadState state;

// Where the entries of a failed load come from.
TracebackSite init_traceback("init orvane.helpers.helper");

// The interpreter that first ran the create step is told apart from every
// other by a mark in its own state dict: a plain object (object()) under a
// key that carries the address of `state`, so that two copies of this file
// loaded into one process (the same library under two names or paths) each
// keep a mark of their own.  Nothing that the module keeps may be touched,
// not even to compare, in an interpreter other than the one it came from:
// after a finalisation those objects are freed, and a new interpreter may
// have the old one's id and address.  The mark is read in the running
// interpreter's own dict, so only live objects are touched; a new
// interpreter, made after the first was finalised or beside it, starts with
// a dict that lacks it.  What is found there counts only if it is the very
// object that was put in, in the interpreter it was put into.  The module
// holds a reference to the mark that it never gives back, so that object
// outlives every interpreter: a mark remade by a host (in a new interpreter
// at the old one's address, after a restart, or in its own once the mark
// was dropped) is another object, at another address, and does not pass.
//
// The mark is of the interpreter's own type, with no destructor and nothing
// that points into this library: a host that unloads a copy of the library
// after its create step leaves in the dict an object whose freeing needs
// none of the library's code.
constexpr const char* interpreter_mark = "orvane.helpers.helper.interpreter";

// The running interpreter's state dict (borrowed), or nullptr when it has
// none (no exception is set then).
PyObject* interpreter_dict() {
    return PyInterpreterState_GetDict(compat::current_interpreter());
}

// The key of this copy's mark.
Ref mark_key() {
    return Ref::steal(PyUnicode_FromFormat("%s.%p", interpreter_mark,
                                           static_cast<void*>(&state)));
}

// 1 when `dict` holds this copy's mark for the running interpreter, 0 when
// not, -1 with an exception set.
int is_marked(PyObject* dict) {
    Ref key = mark_key();
    if (!key) {
        return -1;
    }
    PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return found == state.mark.get() &&
           compat::current_interpreter() == state.marked_interpreter;
}

// Puts this copy's mark into `dict`: 0, or -1 with an exception set.
int put_mark(PyObject* dict) {
    Ref key = mark_key();
    Ref mark = Ref::steal(
        PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr));
    if (!key || !mark || PyDict_SetItem(dict, key.get(), mark.get()) < 0) {
        return -1;
    }
    state.mark.keep(std::move(mark));
    state.marked_interpreter = compat::current_interpreter();
    return 0;
}

// Copies spec.<attr> into the module namespace as `key`; a missing attribute
// is skipped, and with `skip_none` so is None.
int copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* key,
                        bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

void interpreter_change() {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into "
                    "one interpreter per process.");
}

// Step 1 of the create step: the first interpreter to get here is recorded
// (marked); any other is refused.  0, or -1 with an exception set.
int check_interpreter() {
    PyObject* dict = interpreter_dict();  // borrowed
    if (!state.interpreter_recorded) {
        if (dict == nullptr) {
            PyErr_SetString(PyExc_SystemError, "no interpreter state dict");
            return -1;
        }
        if (put_mark(dict) < 0) {
            return -1;
        }
        state.interpreter_recorded = true;
        return 0;
    }
    // An interpreter without a dict cannot be the marked one.
    int marked = dict != nullptr ? is_marked(dict) : 0;
    if (marked == 0) {
        interpreter_change();
    }
    return marked > 0 ? 0 : -1;
}

PyObject* helper_create(PyObject* spec, PyModuleDef*) {
    // Before anything else: nothing that the module kept is touched in
    // another interpreter.
    if (check_interpreter() < 0) {
        return nullptr;
    }
    if (state.module) {
        return Py_NewRef(state.module.get());
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (PyModule_SetDocString(module.get(), helper_doc) < 0) {
        return nullptr;
    }
    if (copy_spec_attribute(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Warns when the running interpreter is not the major.minor version that
// the module was built for.  0, or -1 when the warning became an error.
//
// The whole major and minor numbers are compared on purpose, not the first
// and third characters of the version texts: those agree for 3.1 and 3.12,
// or 3.11 and 3.12 read as "3.1", so a build for 3.11 loaded into 3.12 would
// pass unnoticed, and its ABI is not 3.12's.
int check_version() {
    char built[32];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    if (version::matches(built, running)) {
        return 0;
    }
    std::string_view running_major_minor = version::major_minor(running);
    if (running_major_minor.empty()) {
        running_major_minor = std::string_view(running).substr(0, 3);
    }
    char running_text[32];
    std::snprintf(running_text, sizeof running_text, "%.*s",
                  static_cast<int>(running_major_minor.size()), running_major_minor.data());
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match "
                            "runtime version %s",
                            built, "orvane.helpers.helper", running_text);
}

// `from <module_name> import <attr>` as the module body does it: relative to
// the module's package first, absolute when that fails with ImportError; the
// value is bound in the namespace under `attr`.
int import_host_name(PyObject* dict, PyObject* module_name, PyObject* attr) {
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyTuple_Pack(1, attr));
    if (!locals || !fromlist) {
        return -1;
    }
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, dict, locals.get(),
                                                             fromlist.get(), 1));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            return -1;
        }
        PyErr_Clear();
        module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, dict, locals.get(),
                                                             fromlist.get(), 0));
        if (!module) {
            return -1;
        }
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", attr);
        }
        return -1;
    }
    return PyDict_SetItem(dict, attr, value.get());
}

// The interpreter's builtins module, found through a builtins namespace
// without importing or creating anything: the module named "builtins" that
// the builtin functions in `namespace_dict` are bound to.  Borrowed; nullptr
// when there is none.
PyObject* builtins_module_of(PyObject* namespace_dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(namespace_dict, &pos, &key, &value)) {
        if (!PyCFunction_Check(value)) {
            continue;
        }
        PyObject* self = PyCFunction_GET_SELF(value);
        if (self == nullptr || !PyModule_CheckExact(self)) {
            continue;
        }
        Ref name = Ref::steal(PyModule_GetNameObject(self));
        if (!name) {
            PyErr_Clear();
            continue;
        }
        if (PyUnicode_Check(name.get()) &&
            PyUnicode_CompareWithASCIIString(name.get(), "builtins") == 0) {
            return self;
        }
    }
    return nullptr;
}

// The interpreter's builtins, as the namespace that global look-ups fall
// back to (`namespace_dict`) and the value bound to __builtins__ (`bound`).
// They come from the running frame's builtins, which is the interpreter's
// own in every import; where a frame of the host's has builtins of its own
// making, the module they come from, or failing that the one that the table
// of loaded modules holds under "builtins".  That table is only read: what
// it holds (or not) is the host's business.  With no module to be found at
// all, the frame's namespace serves as both.
int find_builtins(Ref& namespace_dict, Ref& bound) {
    Ref frame_namespace = compat::frame_builtins();
    if (!frame_namespace) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no builtins namespace");
        }
        return -1;
    }
    PyObject* module = builtins_module_of(frame_namespace.get());  // borrowed
    if (module == nullptr) {
        Ref entry = Ref::steal(PyImport_GetModule(names.builtins));
        if (!entry) {
            if (PyErr_Occurred()) {
                return -1;
            }
        } else if (PyModule_Check(entry.get())) {
            module = builtins_module_of(PyModule_GetDict(entry.get()));
        }
    }
    if (module == nullptr) {
        // A frame's builtins of the host's own making may be any mapping
        // before 3.10; look-ups need a dict.
        if (!PyDict_Check(frame_namespace.get())) {
            PyErr_SetString(PyExc_SystemError, "no builtins namespace");
            return -1;
        }
        bound = Ref::take(frame_namespace.get());
        namespace_dict = std::move(frame_namespace);
        return 0;
    }
    module = compat::running_interpreters_module(module);
    bound = Ref::take(module);
    namespace_dict = Ref::take(PyModule_GetDict(module));
    return 0;
}

// The module body, statement by statement; `line` follows the statement.
int run_body(PyObject* module, PyObject* dict, int& line) {
    line = lines::module;
    Ref builtins_dict;
    Ref builtins;
    if (find_builtins(builtins_dict, builtins) < 0 || function_init(builtins_dict.get()) < 0 ||
        PyDict_SetItem(dict, names.builtins_key, builtins.get()) < 0) {
        return -1;
    }
    // Registered under its own name too when loaded under another; an entry
    // already there stays.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref existing = Ref::steal(PyImport_GetModule(names.module_name));
    if (!existing) {
        if (PyErr_Occurred() || PyObject_SetItem(modules, names.module_name, module) < 0) {
            return -1;
        }
        state.registered_alias = true;
    }

    struct HostName {
        int line;
        PyObject* module;
        PyObject* attr;
    };
    const HostName host_names[] = {
        {lines::api_prefix, names.constants, names.API_PREFIX},
        {lines::make_request, names.util_communicator, names.make_request},
        {lines::config, names.util_config, names.config},
        {lines::ignore_reverse_indexing, names.constants,
         names.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE},
    };
    for (const HostName& host : host_names) {
        line = host.line;
        if (import_host_name(dict, host.module, host.attr) < 0) {
            return -1;
        }
    }

    for (FunctionDef* def : functions) {
        line = def->def_line;
        Ref function = function_new(*def, dict);
        if (!function || PyDict_SetItemString(dict, def->name, function.get()) < 0) {
            return -1;
        }
    }

    line = lines::module;
    Ref test = Ref::steal(PyDict_New());
    return test ? PyDict_SetItem(dict, names.test_key, test.get()) : -1;
}

// Undoes the registration under the module's own name, if this load made it.
void unregister_alias(PyObject* module) {
    if (!state.registered_alias) {
        return;
    }
    state.registered_alias = false;
    compat::PendingError pending;
    Ref existing = Ref::steal(PyImport_GetModule(names.module_name));
    if (existing.get() == module) {
        PyObject* modules = PyImport_GetModuleDict();
        if (PyObject_DelItem(modules, names.module_name) < 0) {
            PyErr_Clear();
        }
    } else if (!existing) {
        PyErr_Clear();
    }
    pending.restore();
}

int helper_exec(PyObject* module) {
    if (state.module) {
        if (state.module.get() == module) {
            return 0;  // the same module again, after it left sys.modules
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'helper' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    if (check_version() < 0 || names_init() < 0) {
        return -1;
    }
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) {
        return -1;
    }
    state.module.keep(Ref::take(module));
    state.registered_alias = false;

    int line = lines::module;
    if (run_body(module, dict, line) < 0) {
        init_traceback.add(line, dict);
        unregister_alias(module);
        state.module.drop();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot helper_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(helper_create)},
    {Py_mod_exec, reinterpret_cast<void*>(helper_exec)},
    {0, nullptr},
};

PyMethodDef helper_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef helper_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "helper",
    .m_doc = nullptr,  // set by the create step only, so a re-import keeps __doc__
    .m_size = 0,
    .m_methods = helper_methods,
    .m_slots = helper_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

HELPER_MODINIT_FUNC PyInit_helper(void) {
    return PyModuleDef_Init(&helper_module);
}
