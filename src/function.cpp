#include "function.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "names.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionDef* def;
    PyObject* name;     // interned bare name
    PyObject* globals;  // the module namespace
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// The builtins namespace, where global look-ups end.
ProcessRef<> builtins_dict;

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    FunctionDef* def = f->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Keywords are refused first, whatever else is wrong with the call.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def->name);
        return nullptr;
    }
    if (nargs != def->params) {
        if (def->params == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                         def->name, nargs);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() takes exactly one argument (%zd given)", def->name,
                         nargs);
        }
        return nullptr;
    }
    PyObject* arg = nargs != 0 ? args[0] : nullptr;
    Ref result;
    run_as_call(*def, f->globals, [&](Call& call) {
        result = def->body(call, arg);
        return result ? 0 : -1;
    });
    return result.release();
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_module(PyObject*, void*) { return Py_NewRef(names.module_name); }
PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->globals);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->globals);
    return 0;
}

// No tp_clear: a cycle through the namespace is broken by the dict's own
// clear, so `globals` is never null while the function can be called.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->globals);
    PyObject_GC_Del(self);
}

PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "orvane.helpers.helper.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "A function of orvane.helpers.helper.",
    .tp_traverse = function_traverse,
    .tp_getset = function_getset,
};

}  // namespace

#if !HELPER_RECURSION_MEASURES_STACK
// The stack functions at the oldest versions that glibc gives them.  Since
// 2.34 they are libc's, at versions that would make the wheels need glibc
// 2.34; bound to the old ones, a library built there loads on every glibc
// that the wheels' manylinux tags promise, where they live in libpthread
// (which the interpreter has loaded).  Built on an older glibc, the library
// leaves them to the libpthread it finds when loaded, as it always did.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace {

// What a call of the module's functions leaves free on the C stack, at the
// least: room for the error's own path (the exception, the traceback entry)
// and for the frames of the interpreter and the host between this call and
// the next check.  An instrumented build's frames are a few times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t stack_margin = 32 * 1024;
#else
constexpr std::uintptr_t stack_margin = 16 * 1024;
#endif

// The running thread's stack, as the threads library gives it: its lowest
// and highest addresses, found on the thread's first call.  `low` stays 0
// where the library knows no bounds; where it failed (it may need memory),
// the next call asks again.
//
// Initial-exec: read at a fixed offset from the thread pointer, with no call
// of __tls_get_addr, which would make the library need the dynamic loader
// beside libc.  It is a few bytes of the static TLS that the C library keeps
// for libraries loaded later.
struct ThreadStack {
    bool looked = false;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadStack thread_stack;

[[gnu::noinline, gnu::cold]] void find_thread_stack(ThreadStack& stack) {
#if defined(__APPLE__)
    stack.looked = true;
    pthread_t self = pthread_self();
    stack.high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    stack.low = stack.high - pthread_get_stacksize_np(self);
#elif defined(__linux__) || defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    stack.looked = true;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
        stack.low = reinterpret_cast<std::uintptr_t>(base);
        stack.high = stack.low + size;
    }
    pthread_attr_destroy(&attr);
#else
    stack.looked = true;  // no bounds known: the interpreter's count alone
#endif
}

}  // namespace

bool stack_nearly_full() {
    ThreadStack& stack = thread_stack;
    if (!stack.looked) {
        find_thread_stack(stack);
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A stack of the host's own (a coroutine library's) lies elsewhere: no
    // bound is known there.
    return here > stack.low && here <= stack.high && here - stack.low < stack_margin;
}
#endif

void recursion_error() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
}

int function_init(PyObject* builtins) {
    // Each load, a retry after a failed one included, falls back to the
    // builtins that it found itself.
    builtins_dict.keep(Ref::take(builtins));
    return PyType_Ready(&function_type);
}

Ref function_new(FunctionDef& def, PyObject* globals) {
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    if (!name) {
        return name;
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) {
        return Ref();
    }
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->globals = Py_NewRef(globals);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

PyObject* own_function_globals(PyObject* callable, const FunctionDef& def) {
    if (Py_TYPE(callable) != &function_type) {
        return nullptr;
    }
    FunctionObject* f = as_function(callable);
    return f->def == &def ? f->globals : nullptr;
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(builtins_dict, name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::take(value);
}
