// Reading the platform's documents: records, their values, truth and equality.
//
// Records are nearly always exact dicts holding exact str, bool, int and None
// values.  For those, a direct dict look-up is what `record.get(key)` does and
// comparing the text is what `value == "literal"` does, so the fast paths
// below are exact equivalents; every other object goes through the protocol
// (its own `get`, `__getitem__`, `__bool__`, `__eq__`).
#pragma once

#include <array>

#include "compat.hpp"
#include "names.hpp"
#include "refs.hpp"

namespace records {

// Objects whose truth test and comparison with a str run none of the host's code.
inline bool is_plain(PyObject* v) noexcept {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyUnicode_Type || t == &PyBool_Type || t == &PyLong_Type ||
           v == Py_None || t == &PyFloat_Type;
}

// The interpreter's truth value of `v` (borrowed): 1, 0, or -1 with an
// exception set.
inline int truth(PyObject* v) {
    if (v == Py_True) {
        return 1;
    }
    if (v == Py_False || v == Py_None) {
        return 0;
    }
    if (is_plain(v)) {
        return PyObject_IsTrue(v);
    }
    // __bool__ may drop the container's reference to `v`: hold one of ours.
    Py_INCREF(v);
    int result = PyObject_IsTrue(v);
    Py_DECREF(v);
    return result;
}

// `v == literal` for an ASCII str literal, taken as a truth value: 1, 0, or
// -1 with an exception set.
inline int equals(PyObject* v, PyObject* literal) {
    if (v == literal) {
        return 1;
    }
    if (PyUnicode_CheckExact(v)) {
        if (compat::unicode_ready(v) < 0) {
            return -1;
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(literal);
        if (PyUnicode_GET_LENGTH(v) != length || PyUnicode_KIND(v) != PyUnicode_1BYTE_KIND) {
            return 0;
        }
        // The literals are a few bytes long: a plain loop beats a call of memcmp.
        const Py_UCS1* a = PyUnicode_1BYTE_DATA(v);
        const Py_UCS1* b = PyUnicode_1BYTE_DATA(literal);
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (a[i] != b[i]) {
                return 0;
            }
        }
        return 1;
    }
    if (is_plain(v)) {
        return 0;  // None, bool, int and float never equal a str
    }
    Py_INCREF(v);
    PyObject* result = PyObject_RichCompare(v, literal, Py_EQ);
    Py_DECREF(v);
    if (result == nullptr) {
        return -1;
    }
    int t = truth(result);
    Py_DECREF(result);
    return t;
}

// record.get(key, absent) of an exact dict, or an empty Ref with an
// exception set.
inline Ref dict_get(PyObject* record, PyObject* key, PyObject* absent) {
    PyObject* v = PyDict_GetItemWithError(record, key);  // borrowed
    if (v != nullptr) {
        return Ref::take(v);
    }
    return PyErr_Occurred() ? Ref() : Ref::take(absent);
}

// record.get(key), or an empty Ref with an exception set.
inline Ref get(PyObject* record, PyObject* key) {
    if (PyDict_CheckExact(record)) {
        return dict_get(record, key, Py_None);
    }
    PyObject* args[3] = {nullptr, record, key};
    return compat::call_method(names.get, args + 1, 2);
}

// record.get(key, default), or an empty Ref with an exception set.
inline Ref get(PyObject* record, PyObject* key, PyObject* default_value) {
    if (PyDict_CheckExact(record)) {
        return dict_get(record, key, default_value);
    }
    PyObject* args[4] = {nullptr, record, key, default_value};
    return compat::call_method(names.get, args + 1, 3);
}

// record[key], or an empty Ref with an exception set.
inline Ref subscript(PyObject* record, PyObject* key) {
    if (PyDict_CheckExact(record)) {
        PyObject* v = PyDict_GetItemWithError(record, key);
        if (v != nullptr) {
            return Ref::take(v);
        }
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return Ref();
    }
    return Ref::steal(PyObject_GetItem(record, key));
}

// Reads exact dicts that share their keys, as the records of one JSON
// document do: its decoder makes one str object per distinct key for all the
// records it makes.  A look-up with the interned text finds the record's
// equal key by comparing the text; once adopt() has seen one record, the
// look-ups use the record's own key objects, which the dict finds by
// identity.  The same texts, so the same look-ups: nothing here runs code of
// the host's, since only exact str keys are compared, by their text.
template <int N>
class DictKeys {
public:
    using Texts = std::array<PyObject*, N>;

    // `texts`: the interned keys, as read when nothing is adopted.
    explicit DictKeys(const Texts& texts) noexcept {
        for (int k = 0; k < N; ++k) {
            keys_[k] = texts[k];
        }
    }
    DictKeys(const DictKeys&) = delete;
    DictKeys& operator=(const DictKeys&) = delete;
    ~DictKeys() {
        for (int k = 0; k < N; ++k) {
            if (owned_ & (1u << k)) {
                Py_DECREF(keys_[k]);
            }
        }
    }

    bool adopted() const noexcept { return adopted_; }
    // Takes from `record`, an exact dict, its keys equal to `texts` (those
    // the keys were made with); keys it lacks keep what they had.
    void adopt(PyObject* record, const Texts& texts) {
        adopted_ = true;
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        int found = 0;
        while (found < N && PyDict_Next(record, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || compat::unicode_ready(key) < 0) {
                PyErr_Clear();
                continue;
            }
            for (int k = 0; k < N; ++k) {
                if (equals(key, texts[k]) == 1) {
                    if (key != keys_[k]) {
                        PyObject* old = keys_[k];
                        keys_[k] = Py_NewRef(key);
                        if (owned_ & (1u << k)) {
                            Py_DECREF(old);
                        }
                        owned_ |= 1u << k;
                    }
                    ++found;  // a dict holds each text once
                    break;
                }
            }
        }
    }

    // record.get(key k) of an exact dict: borrowed; Py_None when absent;
    // nullptr with an exception set.
    PyObject* value(PyObject* record, int k) const {
        PyObject* v = PyDict_GetItemWithError(record, keys_[k]);
        return v != nullptr || PyErr_Occurred() ? v : Py_None;
    }

private:
    static_assert(N <= 8, "owned_ has a bit per key");
    // What reads look for: the interned texts, or the record's own keys once
    // adopted, which keys_ then holds a reference to (a bit of owned_ each).
    // No more than that: the function and the summary keep these in a frame
    // that a record's get may recurse through.
    PyObject* keys_[N];
    unsigned char owned_ = 0;
    bool adopted_ = false;
};

// sequence.append(item) through the object's own append: 0, or -1 with an
// exception set.
inline int append(PyObject* sequence, PyObject* item) {
    if (PyList_CheckExact(sequence)) {
        return PyList_Append(sequence, item);
    }
    PyObject* args[3] = {nullptr, sequence, item};
    return compat::call_method(names.append, args + 1, 2) ? 0 : -1;
}

}  // namespace records
