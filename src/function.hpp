// The module's function objects: their type, calling conventions, the
// traceback entry added on the way out, and the look-up of global names.
#pragma once

#include "call.hpp"
#include "compat.hpp"
#include "traceback.hpp"

// One of the module's functions: everything the module knows of it, in one
// row.  The exec step makes a function object per row.
struct FunctionDef {
    const char* name;  // bare name, as __name__ and the wrong-call messages give it
    int params;        // positional parameters: 0 or 1
    int def_line;      // line of the definition
    // The body: `arg` is the one argument, or nullptr for `params == 0`.
    // Returns the result, or an empty Ref with an exception set and
    // `call.line` at the failing step.
    Ref (*body)(Call& call, PyObject* arg);
    // "orvane.helpers.helper.<name>", and the code objects of its entries.
    TracebackSite traceback;
};

// Readies the function type and keeps `builtins`, the namespace that global
// look-ups fall back to (instead of any kept before).  0, or -1 with an
// exception set.
int function_init(PyObject* builtins);

// Whether the running thread's C stack is within a margin of its end: a call
// that goes deeper might overflow it before the interpreter's count of
// recursion levels stops it.  False where the stack's bounds are unknown.
// From 3.14 the interpreter's own check (Py_EnterRecursiveCall) measures the
// stack left, and this one is not needed.
#if !HELPER_RECURSION_MEASURES_STACK
bool stack_nearly_full();
#else
inline bool stack_nearly_full() { return false; }
#endif

// Sets the RecursionError that the interpreter raises at its own limit.
void recursion_error();

// Runs `body(call)` (0, or -1 with an exception set) as a call of the
// function `def` with the namespace `globals` runs its body: within the
// interpreter's recursion limit, and adding the function's traceback entry
// when it fails.
template <class Body>
int run_as_call(FunctionDef& def, PyObject* globals, Body&& body) {
    // Host code may call back into the module (from _make_request, from a
    // record's get): bound the depth so that it ends in RecursionError, not
    // in a blown C stack.  Before 3.14 the interpreter's count of levels
    // alone does not bound the stack (a level of ours, with the host's frames
    // between, may take more than the count allows for, and a thread's stack
    // may be small), so the stack left is checked as well.
    if (stack_nearly_full()) {
        recursion_error();
        def.traceback.add(def.def_line, globals);
        return -1;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        def.traceback.add(def.def_line, globals);
        return -1;
    }
    Call call{globals, def.def_line};
    int status = body(call);
    Py_LeaveRecursiveCall();
    if (status < 0) {
        def.traceback.add(call.line, globals);
    }
    return status;
}

// The namespace of `callable` when it is the module's own function object
// for `def` (so that calling it runs def's body), else nullptr.  Borrowed.
PyObject* own_function_globals(PyObject* callable, const FunctionDef& def);

// A new function object for `def`, with `globals` as its namespace.
Ref function_new(FunctionDef& def, PyObject* globals);

// The current value of the global `name` (an interned str), from the module
// namespace, else the builtins, else NameError.
Ref lookup_global(PyObject* globals, PyObject* name);
