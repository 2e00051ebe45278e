// The module's function objects: their type, calling conventions, the
// traceback entry added on the way out, and the look-up of global names.
#pragma once

#include "compat.hpp"
#include "traceback.hpp"

// What one call of a function body sees.
struct Call {
    PyObject* globals;  // the module namespace (borrowed)
    int line;           // source line of the step running now; names the
                        // traceback entry when the body fails
};

// One of the module's functions.
struct FunctionDef {
    const char* name;  // bare name, as the wrong-call messages quote it
    int params;        // positional parameters: 0 or 1
    int def_line;      // line of the definition
    TracebackSlot traceback_slot;
    // The body: `arg` is the one argument, or nullptr for `params == 0`.
    // Returns a new reference, or nullptr with an exception set and
    // `call.line` at the failing step.
    PyObject* (*body)(Call& call, PyObject* arg);
};

extern const FunctionDef fetch_function;     // get_nuvalo_mmd
extern const FunctionDef classify_function;  // get_encrypted_searchable_fields
extern const FunctionDef summary_function;   // get_mmd_meta

// Readies the type and records the builtins that global look-ups fall back
// to.  0, or -1 with an exception set.
int function_init(PyObject* builtins_module);

// A new function object for `def`, with `globals` as its namespace.
PyObject* function_new(const FunctionDef* def, PyObject* name, PyObject* globals);

// The current value of the global `name` (an interned str), from the module
// namespace, else the builtins, else NameError: a new reference or nullptr.
PyObject* lookup_global(PyObject* globals, PyObject* name);
