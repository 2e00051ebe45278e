// get_mmd_meta(): the module metadata summary, one entry per module type plus
// the entry shared by the four system modules.
#include "function.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

void too_many_values() {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
}

void too_few_values(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n,
                 n == 1 ? "" : "s");
}

// `a, b, c = result`: three new references in `out`, or -1 with an exception set.
int unpack_three(PyObject* result, Ref (&out)[3]) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(result);
        if (n != 3) {
            n > 3 ? too_many_values() : too_few_values(n);
            return -1;
        }
        PyObject** items = PySequence_Fast_ITEMS(result);
        for (int i = 0; i < 3; ++i) {
            out[i] = Ref::take(items[i]);
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) {
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                too_few_values(i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        too_many_values();
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// One module record: its entry goes into `modules_mmd` under its "type".
int summarise_module(Call& call, PyObject* module, PyObject* modules_mmd) {
    call.line = 45;
    Ref classify = Ref::steal(lookup_global(call.globals, names.get_encrypted_searchable_fields));
    if (!classify) {
        return -1;
    }
    Ref attributes = Ref::steal(records::subscript(module, names.attributes));
    if (!attributes) {
        return -1;
    }
    PyObject* classify_args[2] = {nullptr, attributes.get()};
    Ref classified = Ref::steal(compat::vectorcall(
        classify.get(), classify_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!classified) {
        return -1;
    }
    Ref lists[3];  // fields_list, datetime_list, json_list
    if (unpack_three(classified.get(), lists) < 0) {
        return -1;
    }
    classified.reset();

    call.line = 46;
    Ref peer_replicable = Ref::steal(records::get(module, names.peerReplicable, Py_False));
    if (!peer_replicable) {
        return -1;
    }

    call.line = 47;
    Ref trackable = Ref::steal(records::get(module, names.trackable));
    if (!trackable) {
        return -1;
    }
    int is_trackable = records::truth(trackable.get());
    if (is_trackable < 0) {
        return -1;
    }
    trackable.reset();
    if (is_trackable) {
        call.line = 48;
        if (records::append(lists[1].get(), names.modifyDate) < 0) {
            return -1;
        }
        call.line = 49;
        if (records::append(lists[1].get(), names.createDate) < 0) {
            return -1;
        }
    }

    call.line = 50;
    Ref mod = Ref::steal(PyDict_New());
    if (!mod) {
        return -1;
    }
    Ref display_name = Ref::steal(records::subscript(module, names.displayName));
    if (!display_name ||
        PyDict_SetItem(mod.get(), names.display_name, display_name.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.encrypted_fields, lists[0].get()) < 0 ||
        PyDict_SetItem(mod.get(), names.datetime_fields, lists[1].get()) < 0 ||
        PyDict_SetItem(mod.get(), names.peer_replicable, peer_replicable.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.json_field, lists[2].get()) < 0) {
        return -1;
    }

    call.line = 55;
    Ref type = Ref::steal(records::subscript(module, names.type));
    if (!type) {
        return -1;
    }
    return PyDict_SetItem(modules_mmd, type.get(), mod.get());
}

PyObject* get_mmd_meta(Call& call, PyObject*) {
    call.line = 41;
    Ref system_module_meta = Ref::steal(PyDict_New());
    if (!system_module_meta ||
        PyDict_SetItem(system_module_meta.get(), names.display_name, names.name_template) < 0) {
        return nullptr;
    }
    Ref system_datetime = Ref::steal(PyList_New(2));
    if (!system_datetime) {
        return nullptr;
    }
    PyList_SET_ITEM(system_datetime.get(), 0, Py_NewRef(names.modifyDate));
    PyList_SET_ITEM(system_datetime.get(), 1, Py_NewRef(names.createDate));
    if (PyDict_SetItem(system_module_meta.get(), names.datetime_fields,
                       system_datetime.get()) < 0) {
        return nullptr;
    }
    system_datetime.reset();

    call.line = 42;
    Ref fetch = Ref::steal(lookup_global(call.globals, names.get_nuvalo_mmd));
    if (!fetch) {
        return nullptr;
    }
    Ref nuvalo_mmd = Ref::steal(compat::vectorcall(fetch.get(), nullptr, 0, nullptr));
    if (!nuvalo_mmd) {
        return nullptr;
    }
    fetch.reset();

    call.line = 43;
    Ref modules_mmd = Ref::steal(PyDict_New());
    if (!modules_mmd) {
        return nullptr;
    }

    int done = records::for_each(call, 44, nuvalo_mmd.get(), [&](PyObject* module) {
        return summarise_module(call, module, modules_mmd.get());
    });
    if (done < 0) {
        return nullptr;
    }

    PyObject* const system_names[4] = {names.workflows, names.rules,
                                       names.workflow_collections, names.rule_collections};
    for (int i = 0; i < 4; ++i) {
        call.line = 57 + i;
        if (PyDict_SetItem(modules_mmd.get(), system_names[i], system_module_meta.get()) < 0) {
            return nullptr;
        }
    }
    return modules_mmd.release();
}

}  // namespace

const FunctionDef summary_function = {
    .name = "get_mmd_meta",
    .params = 0,
    .def_line = 40,
    .traceback_slot = TRACEBACK_SUMMARY,
    .body = get_mmd_meta,
};
