// Differences between the CPython versions this module supports (3.8 to 3.15),
// kept in one place.  Everything else includes this header instead of
// <Python.h> and uses the names below.
#pragma once

#include "refs.hpp"  // <Python.h> first, with PY_SSIZE_T_CLEAN

#include <frameobject.h>

#if PY_VERSION_HEX < 0x03080000
#error "CPython 3.8 or newer is required"
#endif

// The entry point must stay visible in a build that hides everything else;
// 3.8's PyMODINIT_FUNC does not say so itself.
#if PY_VERSION_HEX < 0x03090000
#define HELPER_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#else
#define HELPER_MODINIT_FUNC PyMODINIT_FUNC
#endif

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
#endif

// From 3.14 Py_EnterRecursiveCall measures the C stack left itself; before,
// it counts levels only, and the module checks the stack left on its own
// (function.hpp).
#if PY_VERSION_HEX >= 0x030E0000
#define HELPER_RECURSION_MEASURES_STACK 1
#else
#define HELPER_RECURSION_MEASURES_STACK 0
#endif

namespace compat {

#if PY_VERSION_HEX >= 0x03090000
inline constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = Py_TPFLAGS_HAVE_VECTORCALL;
#else
inline constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

inline Ref vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, kwnames));
#else
    return Ref::steal(_PyObject_Vectorcall(callable, args, nargsf, kwnames));
#endif
}

// Calls the method `name` of args[0] with args[1..nargs-1]; args[-1] must be
// writable scratch space (the caller passes PY_VECTORCALL_ARGUMENTS_OFFSET).
// Where the interpreter can, this skips making a bound-method object.
inline Ref call_method(PyObject* name, PyObject** args, size_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(PyObject_VectorcallMethod(
        name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    Ref method = Ref::steal(PyObject_GetAttr(args[0], name));
    if (!method) {
        return method;
    }
    return Ref::steal(_PyObject_Vectorcall(
        method.get(), args + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#endif
}

inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// The builtins namespace of the running frame (the interpreter's own when no
// Python code is running).  Empty when there is none, with or without an
// exception set: the caller checks.
inline Ref frame_builtins() {
#if PY_VERSION_HEX >= 0x030D0000
    return Ref::steal(PyEval_GetFrameBuiltins());
#else
    return Ref::take(PyEval_GetBuiltins());
#endif
}

// The running interpreter's own module made from the same definition as
// `module` (an exact module; borrowed, as is the result), or `module` when
// there is none.  On 3.8 a subinterpreter's builtins namespace is a copy of
// the main interpreter's: its builtin functions are bound to the main
// interpreter's builtins module, while the subinterpreter has a builtins
// module of its own, registered for the same definition.  From 3.9 each
// interpreter makes its own functions, and this gives `module` back.
inline PyObject* running_interpreters_module(PyObject* module) {
#if PY_VERSION_HEX < 0x03090000
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) {
        PyErr_Clear();
        return module;
    }
    PyObject* own = PyState_FindModule(def);  // borrowed; no error is set
    return own != nullptr && PyModule_Check(own) ? own : module;
#else
    return module;
#endif
}

// The pending exception, taken out and put back as a whole.
class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    // Puts the exception back as the pending one.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
#else
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
#endif
    }
    ~PendingError() {
        // Never dropped silently: whoever took it out puts it back.
        if (!empty()) {
            restore();
        }
    }

private:
    bool empty() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return exc_ == nullptr;
#else
        return type_ == nullptr;
#endif
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

// A new frame for a traceback entry at `line`.
inline Ref new_frame(PyCodeObject* code, PyObject* globals, int line) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the frame carries its own line; later the code object's
    // first line is what the traceback reports.
    if (frame != nullptr) {
        frame->f_lineno = line;
    }
#else
    (void)line;
#endif
    return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

// For the loops' prefetch: the start of the table of keys of `o` when it is
// an exact dict, else nullptr.  This reads the dict's layout (the `ma_keys`
// member of PyDictObject), which is not an interface of the interpreter's,
// so it is compiled only where the prefetch was measured: CPython 3.8 to
// 3.15 with the global lock.  Elsewhere (a later version, or a build without
// the lock, where another thread may swap the table) there is no prefetch of
// the keys; nor in a build with HELPER_NO_KEY_PREFETCH defined, which the
// benchmark of the prefetch compares with.  Only the pointer is read, never
// what it points to.
inline const char* dict_keys_to_prefetch(PyObject* o) {
#if PY_VERSION_HEX < 0x03100000 && !defined(Py_GIL_DISABLED) && !defined(HELPER_NO_KEY_PREFETCH)
    if (PyDict_CheckExact(o)) {
        return reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(o)->ma_keys);
    }
#else
    (void)o;
#endif
    return nullptr;
}

// True when `s` (an exact str) may be inspected with the PyUnicode_* data
// macros; only strings made through the long-deprecated legacy API need a step.
inline int unicode_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}

}  // namespace compat
