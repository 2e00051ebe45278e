// The loops of the function bodies: `for item in iterable`, as the
// interpreter runs it, with signal handlers let in on the way.
#pragma once

#include "call.hpp"
#include "compat.hpp"
#include "refs.hpp"

namespace loop {

// Lets a signal handler run every so many items of a loop, as the
// interpreter's own loops do between bytecodes, so that Ctrl-C (or whatever
// a handler raises) ends even an endless input.  0, or -1 with the handler's
// exception set.
class SignalCheck {
public:
    int operator()() {
        if (--countdown_ != 0) {
            return 0;
        }
        countdown_ = every;
        return PyErr_CheckSignals();
    }

private:
    static constexpr unsigned every = 64;
    unsigned countdown_ = every;
};

// Calls `body(item)` (0, or -1 with an exception set) for each item of
// `iterable` as a Python for loop takes them: an exact list or tuple by index
// against its current length, which is what their iterators do and which the
// host's code may change while the loop runs; anything else through its
// iterator, where StopIteration ends the loop.  Each item is held for its
// whole turn.  Steps of the iteration itself fail at `line`, and so does a
// signal handler that raises.
template <class Body>
int for_each(Call& call, int line, PyObject* iterable, Body&& body) {
    SignalCheck signals;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        for (Py_ssize_t i = 0;; ++i) {
            call.line = line;
            // First: a signal handler, or on 3.12 and later the collector
            // that the check may run, can change the list.
            if (signals() < 0) {
                return -1;
            }
            Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable);
            if (i >= n) {
                return 0;
            }
            {
                // Asks the memory for what the loop reads a few turns from
                // now, so that the wait overlaps the work on this item: the
                // item four on, and the table of keys of the item two on
                // where it is an exact dict (on the versions where that was
                // measured, see compat.hpp).  A prefetch changes no result
                // and cannot fault; the pointers are read at the start of a
                // turn, where no code of the host's runs and every item is
                // alive.  (Written in the loop itself: GCC takes a function
                // made of prefetches alone for one without effect and drops
                // its calls.)
                //
                // A slot ahead may still be NULL: a tuple that C code (such
                // as tuple() over a generator) is still filling can reach
                // the host through gc.get_referrers().  Only the item two on
                // is read through, so only it needs the check; a prefetch of
                // a NULL address is harmless.
                PyObject** items = PySequence_Fast_ITEMS(iterable);
                if (i + 4 < n) {
                    __builtin_prefetch(items[i + 4]);
                }
                if (i + 2 < n && items[i + 2] != nullptr) {
                    if (const char* keys = compat::dict_keys_to_prefetch(items[i + 2])) {
                        // Its header, index and first entries.
                        for (int cache_line = 0; cache_line < 5; ++cache_line) {
                            __builtin_prefetch(keys + 64 * cache_line);
                        }
                    }
                }
            }
            Ref item = Ref::take(PySequence_Fast_GET_ITEM(iterable, i));
            if (body(item.get()) < 0) {
                return -1;
            }
        }
    }
    call.line = line;
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) {
        return -1;
    }
    for (;;) {
        call.line = line;
        if (signals() < 0) {
            return -1;
        }
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (body(item.get()) < 0) {
            return -1;
        }
    }
}

}  // namespace loop
