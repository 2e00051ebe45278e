// The owning reference used throughout the module.
//
// Rules:
//  1. A Ref owns exactly one reference, or none; its destructor releases it.
//  2. A raw pointer never becomes a Ref implicitly: Ref::steal() takes over a
//     new reference (what most C API calls return), Ref::take() adds one of
//     its own to a borrowed pointer.
//  3. Refs move, never copy.  release() hands the reference back to C code.
//  4. Plain PyObject* in a signature is borrowed, unless the comment says the
//     function returns a new reference.
#pragma once

#include "compat.hpp"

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
