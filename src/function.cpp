#include "function.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#if !HELPER_RECURSION_MEASURES_STACK && defined(__linux__)
#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

// What the module knows of the running thread's stack: one word, kept in the
// interpreter's thread-specific storage (a key of the threads library, not
// static TLS, of which a library loaded late may find none left).
//
//   0                  not looked at yet: the thread's next call looks;
//   no_bound           looked at, and no bound is known (the threads library
//                      knows none, or the stack may grow without one): the
//                      interpreter's count of levels alone;
//   low                the stack's lowest address, which does not move (a
//                      thread that the threads library made);
//   low | grows        the main thread's: the kernel grows its stack down to
//                      RLIMIT_STACK below the stack's top, so the lowest
//                      address moves when the host changes that limit.
//
// A call is refused when it runs less than the margin above `low`: one
// unsigned subtraction and a compare, the same for every state (for 0 and
// no_bound it never holds, and a stack of the host's own, a coroutine
// library's, lies outside the band).  Only there, on the way to a refusal,
// is the main thread's limit read again: a host that raised it gets the
// deeper bound then, so the check never refuses with stack to spare.  Since
// no call goes deeper than the margin before the next is checked, the stack
// passes through the band before it can pass the old bound.
constexpr std::uintptr_t no_bound = 2;
constexpr std::uintptr_t grows = 1;

// The words' key in the interpreter's thread-specific storage, made by the
// first load that gets one; without a key (the threads library's keys used
// up), no bound is known on any thread.
Py_tss_t stack_key = Py_tss_NEEDS_INIT;
bool stack_key_made = false;

// Where the main thread's stack is more than the margin above its bound, as
// the threads library gave it: [main_from, main_from + main_span), empty
// until known.  The library's bound stops at the mapping below the stack,
// so no other stack lies there: a call there is the main thread's, with
// room left, and needs no look at the thread's word.
std::uintptr_t main_from = 0;
std::uintptr_t main_span = 0;

#if defined(__linux__)
// RLIMIT_STACK's soft limit when the main thread's bound was last found.
rlim_t main_stack_limit = 0;
// The main thread's stack's top, found by hand once where the threads
// library cannot give the main thread's bounds (they come from
// /proc/self/maps, which a chroot or a sandbox may lack); 0 until then.
std::uintptr_t main_stack_top = 0;

rlim_t current_stack_limit() {
    rlimit limit;
    return getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

// The main thread's stack without /proc: its top is the end of the mapping
// that holds the program's name (argv[0], among the strings that the kernel
// puts at the stack's top), the first page above it that mincore finds
// unmapped; its lowest address is RLIMIT_STACK below that top, as the
// kernel counts it.
std::uintptr_t main_stack_by_hand(rlim_t limit) {
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (main_stack_top == 0) {
        auto name = reinterpret_cast<std::uintptr_t>(program_invocation_name);
        if (name == 0 || static_cast<long>(page) <= 0) {
            return no_bound;
        }
        unsigned char resident;
        std::uintptr_t top = name & ~(page - 1);
        if (mincore(reinterpret_cast<void*>(top), page, &resident) != 0) {
            return no_bound;
        }
        // The strings are a few pages as a rule (the kernel bounds them to a
        // quarter of the limit); the search stops at 16,384 pages.
        for (int pages = 0; pages < 16384; ++pages) {
            top += page;
            if (mincore(reinterpret_cast<void*>(top), page, &resident) != 0) {
                break;
            }
        }
        main_stack_top = top;
    }
    if (limit == RLIM_INFINITY || limit >= main_stack_top) {
        return no_bound;
    }
    std::uintptr_t low = (main_stack_top - limit + page - 1) & ~(page - 1);
    return low | grows;
}
#endif

// The running thread's word (above), found anew.  0 where the threads
// library failed for want of memory: the next call asks again.
[[gnu::noinline, gnu::cold]] std::uintptr_t find_thread_stack() {
#if defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    std::uintptr_t low = high - pthread_get_stacksize_np(self);
    return low > no_bound ? (low + 1) & ~grows : no_bound;
#elif defined(__linux__)
    // Read before the threads library reads it: a change in between is seen
    // as a change at the next refusal.
    rlim_t limit = current_stack_limit();
    pthread_attr_t attr;
    int error = pthread_getattr_np(pthread_self(), &attr);
    if (error == ENOMEM) {
        return 0;
    }
    bool main = on_main_thread();
    if (main) {
        main_stack_limit = limit;
    }
    if (error != 0) {
        // Only the main thread's bounds need /proc.  Found by hand, they
        // give no range of the fast path: other mappings may lie within the
        // limit below the stack's top.
        if (!main) {
            return no_bound;
        }
        main_from = main_span = 0;
        return main_stack_by_hand(limit);
    }
    void* base = nullptr;
    std::size_t size = 0;
    int got = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<std::uintptr_t>(base);
    if (got != 0 || low <= no_bound) {
        return no_bound;
    }
    // Rounded up to even, which moves the bound by a byte at most.
    low = (low + 1) & ~grows;
    if (!main) {
        return low;
    }
    std::uintptr_t top = reinterpret_cast<std::uintptr_t>(base) + size;
    main_from = low + stack_margin;
    main_span = top > main_from ? top - main_from : 0;
    return low | grows;
#else
    return no_bound;  // no bounds known: the interpreter's count alone
#endif
}

// The thread's first call, or a call within the margin of the bound that
// `word` gives: whether the call is refused.
[[gnu::noinline, gnu::cold]] bool check_again(std::uintptr_t here, std::uintptr_t word) {
    bool again = word == 0;
#if defined(__linux__)
    again = again || ((word & grows) != 0 && current_stack_limit() != main_stack_limit);
#endif
    if (again) {
        word = find_thread_stack();
        // A word that the storage could not keep (it may need memory) is
        // found again at the next call.
        if (PyThread_tss_set(&stack_key, reinterpret_cast<void*>(word)) != 0) {
            word = 0;
        }
    }
    return word > no_bound && here - word < stack_margin;
}

}  // namespace

bool stack_nearly_full() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here - main_from < main_span || !stack_key_made) {
        return false;
    }
    auto word = reinterpret_cast<std::uintptr_t>(PyThread_tss_get(&stack_key));
    if (__builtin_expect(here - word < stack_margin || word == 0, 0)) {
        return check_again(here, word);
    }
    return false;
}
#endif

void recursion_error() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
}

int function_init(PyObject* builtins) {
#if !HELPER_RECURSION_MEASURES_STACK
    // One key for the life of the process, made by the first load that gets
    // one; a load that gets none checks no stack (as where no bound is known).
    if (!stack_key_made) {
        stack_key_made = PyThread_tss_create(&stack_key) == 0;
    }
#endif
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
