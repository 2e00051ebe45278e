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

extern FunctionDef fetch_function;     // get_nuvalo_mmd
extern FunctionDef classify_function;  // get_encrypted_searchable_fields
extern FunctionDef summary_function;   // get_mmd_meta

// Readies the function type and keeps `builtins`, the namespace that global
// look-ups fall back to.  0, or -1 with an exception set.
int function_init(PyObject* builtins);

// A new function object for `def`, with `globals` as its namespace.
Ref function_new(FunctionDef& def, PyObject* globals);

// The current value of the global `name` (an interned str), from the module
// namespace, else the builtins, else NameError.
Ref lookup_global(PyObject* globals, PyObject* name);
