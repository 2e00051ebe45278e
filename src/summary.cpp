// get_mmd_meta(): the module metadata summary, one entry per module type plus
// the entry shared by the four system modules.
//
// The function reads as this Python; an exception leaving it names the line
// (as numbered here) of the statement that raised it:
//
//   40  def get_mmd_meta():
//   41      system_module_meta = {"display_name": "{{ name }}",
//   41                            "datetime_fields": ["modifyDate", "createDate"]}
//   42      nuvalo_mmd = get_nuvalo_mmd()
//   43      modules_mmd = {}
//   44      for module in nuvalo_mmd:
//   45          fields_list, datetime_list, json_list = (
//   45              get_encrypted_searchable_fields(module["attributes"]))
//   46          peer_replicable = module.get("peerReplicable", False)
//   47          if module.get("trackable"):
//   48              datetime_list.append("modifyDate")
//   49              datetime_list.append("createDate")
//   50          mod = {"display_name": module["displayName"],
//   ..                 "encrypted_fields": fields_list,
//   ..                 "datetime_fields": datetime_list,
//   ..                 "peer_replicable": peer_replicable,
//   ..                 "json_field": json_list}
//   55          modules_mmd[module["type"]] = mod
//   ..
//   57      modules_mmd["workflows"] = system_module_meta
//   58      modules_mmd["rules"] = system_module_meta
//   59      modules_mmd["workflow_collections"] = system_module_meta
//   60      modules_mmd["rule_collections"] = system_module_meta
//   61      return modules_mmd
#include "classify.hpp"
#include "function.hpp"
#include "loop.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

// The lines of the listing above, by step.
namespace lines {
constexpr int def = 40;
constexpr int system_entry = 41;
constexpr int fetch = 42;
constexpr int new_summary = 43;
constexpr int for_module = 44;
constexpr int classify = 45;
constexpr int peer_replicable = 46;
constexpr int trackable_test = 47;
constexpr int append_modify_date = 48;
constexpr int append_create_date = 49;
constexpr int module_entry = 50;
constexpr int store_entry = 55;
// the entry of the four system modules, stored under each name in turn
constexpr int store_workflows = 57;
constexpr int store_rules = 58;
constexpr int store_workflow_collections = 59;
constexpr int store_rule_collections = 60;
}  // namespace lines

void too_many_values() {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
}

void too_few_values(Py_ssize_t n) {
    const char* plural = n == 1 ? "" : "s";
    PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", n, plural);
}

// `fields_list, datetime_list, json_list = result`, into the lists of `out`:
// 0, or -1 with an exception set.
int unpack_three(PyObject* result, Classified& out) {
    Ref* const targets[3] = {&out.encrypted_fields, &out.datetime_fields, &out.json_fields};
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(result);
        if (n != 3) {
            n > 3 ? too_many_values() : too_few_values(n);
            return -1;
        }
        PyObject** items = PySequence_Fast_ITEMS(result);
        for (int i = 0; i < 3; ++i) {
            *targets[i] = Ref::take(items[i]);
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) {
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[i]) {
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
// `attribute_keys` is carried from one module to the next.
int summarise_module(Call& call, PyObject* module, PyObject* modules_mmd,
                     AttributeKeys& attribute_keys) {
    call.line = lines::classify;
    Ref classify = lookup_global(call.globals, names.get_encrypted_searchable_fields);
    if (!classify) {
        return -1;
    }
    Ref attributes = records::subscript(module, names.attributes);
    if (!attributes) {
        return -1;
    }
    Classified lists;
    if (PyObject* globals = own_function_globals(classify.get(), classify_function)) {
        // The module's own function: its body runs as the call would run
        // it, with the keys that the modules before have adopted, and the
        // lists come straight out (the tuple would only be unpacked).
        if (run_as_call(classify_function, globals, [&](Call& inner) {
                return classify_attributes(inner, attributes.get(), attribute_keys, lists);
            }) < 0) {
            return -1;
        }
    } else {
        PyObject* classify_args[2] = {nullptr, attributes.get()};
        Ref result = compat::vectorcall(classify.get(), classify_args + 1,
                                        1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!result || unpack_three(result.get(), lists) < 0) {
            return -1;
        }
    }
    attributes.reset();

    call.line = lines::peer_replicable;
    Ref peer_replicable = records::get(module, names.peerReplicable, Py_False);
    if (!peer_replicable) {
        return -1;
    }

    call.line = lines::trackable_test;
    Ref trackable = records::get(module, names.trackable);
    if (!trackable) {
        return -1;
    }
    int is_trackable = records::truth(trackable.get());
    if (is_trackable < 0) {
        return -1;
    }
    trackable.reset();
    if (is_trackable) {
        call.line = lines::append_modify_date;
        if (records::append(lists.datetime_fields.get(), names.modifyDate) < 0) {
            return -1;
        }
        call.line = lines::append_create_date;
        if (records::append(lists.datetime_fields.get(), names.createDate) < 0) {
            return -1;
        }
    }

    call.line = lines::module_entry;
    Ref mod = Ref::steal(PyDict_New());
    if (!mod) {
        return -1;
    }
    Ref display_name = records::subscript(module, names.displayName);
    if (!display_name ||
        PyDict_SetItem(mod.get(), names.display_name, display_name.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.encrypted_fields, lists.encrypted_fields.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.datetime_fields, lists.datetime_fields.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.peer_replicable, peer_replicable.get()) < 0 ||
        PyDict_SetItem(mod.get(), names.json_field, lists.json_fields.get()) < 0) {
        return -1;
    }

    call.line = lines::store_entry;
    Ref type = records::subscript(module, names.type);
    if (!type) {
        return -1;
    }
    return PyDict_SetItem(modules_mmd, type.get(), mod.get());
}

// Lines 43 to 61: the summary of the fetched `nuvalo_mmd`.  A function of
// its own, so that the frame that a fetch recursing into the summary passes
// through (lines 41 and 42) stays small.
[[gnu::noinline]] Ref summarise(Call& call, PyObject* nuvalo_mmd, PyObject* system_module_meta) {
    call.line = lines::new_summary;
    Ref modules_mmd = Ref::steal(PyDict_New());
    if (!modules_mmd) {
        return modules_mmd;
    }

    AttributeKeys attribute_keys(attribute_texts());
    int done = loop::for_each(call, lines::for_module, nuvalo_mmd, [&](PyObject* module) {
        return summarise_module(call, module, modules_mmd.get(), attribute_keys);
    });
    if (done < 0) {
        return Ref();
    }

    struct SystemModule {
        int line;
        PyObject* name;
    };
    const SystemModule system_modules[] = {
        {lines::store_workflows, names.workflows},
        {lines::store_rules, names.rules},
        {lines::store_workflow_collections, names.workflow_collections},
        {lines::store_rule_collections, names.rule_collections},
    };
    for (const SystemModule& system : system_modules) {
        call.line = system.line;
        if (PyDict_SetItem(modules_mmd.get(), system.name, system_module_meta) < 0) {
            return Ref();
        }
    }
    return modules_mmd;
}

Ref get_mmd_meta(Call& call, PyObject*) {
    call.line = lines::system_entry;
    Ref system_module_meta = Ref::steal(PyDict_New());
    if (!system_module_meta ||
        PyDict_SetItem(system_module_meta.get(), names.display_name, names.name_template) < 0) {
        return Ref();
    }
    Ref system_datetime = Ref::steal(PyList_New(2));
    if (!system_datetime) {
        return system_datetime;
    }
    PyList_SET_ITEM(system_datetime.get(), 0, Py_NewRef(names.modifyDate.get()));
    PyList_SET_ITEM(system_datetime.get(), 1, Py_NewRef(names.createDate.get()));
    if (PyDict_SetItem(system_module_meta.get(), names.datetime_fields,
                       system_datetime.get()) < 0) {
        return Ref();
    }
    system_datetime.reset();

    call.line = lines::fetch;
    Ref fetch = lookup_global(call.globals, names.get_nuvalo_mmd);
    if (!fetch) {
        return fetch;
    }
    Ref nuvalo_mmd = compat::vectorcall(fetch.get(), nullptr, 0, nullptr);
    if (!nuvalo_mmd) {
        return nuvalo_mmd;
    }
    fetch.reset();

    return summarise(call, nuvalo_mmd.get(), system_module_meta.get());
}

}  // namespace

FunctionDef summary_function = {
    .name = "get_mmd_meta",
    .params = 0,
    .def_line = lines::def,
    .body = get_mmd_meta,
    .traceback = TracebackSite("orvane.helpers.helper.get_mmd_meta"),
};
