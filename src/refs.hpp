// The two kinds of owned reference used throughout the module.
//
// Rules:
//  1. A Ref owns exactly one reference, or none; its destructor releases it.
//  2. A raw pointer never becomes a Ref implicitly: Ref::steal() takes over a
//     new reference (what most C API calls return), Ref::take() adds one of
//     its own to a borrowed pointer.
//  3. Refs move, never copy.  release() hands the reference back to C code.
//  4. A function that returns a new reference returns a Ref.  Plain
//     PyObject* in a signature is borrowed; it stays only in the slots the
//     interpreter calls and where borrowing is the point.
//  5. What the module keeps for the rest of the process (its texts, the
//     builtins, the loaded module, the traceback code objects) is a
//     ProcessRef: a global with no destructor, so nothing is released after
//     the interpreter has gone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

class Ref {
public:
    constexpr Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref take(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A reference held for the rest of the process, in a global.  It reads as
// the plain (borrowed) pointer; keep() hands it a reference for good, and
// only a load that fails half-way gives one back early with drop().
template <class T = PyObject>
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    T* get() const noexcept { return p_; }
    operator T*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    void keep(Ref r) noexcept {
        Py_XDECREF(reinterpret_cast<PyObject*>(p_));
        p_ = reinterpret_cast<T*>(r.release());
    }
    void drop() noexcept {
        PyObject* old = reinterpret_cast<PyObject*>(p_);
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    T* p_ = nullptr;
};
