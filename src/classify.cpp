// get_encrypted_searchable_fields(attribute): sorts one module's attribute
// records into the encrypted, date-time and JSON-object attribute names.
//
// The function reads as this Python; an exception leaving it names the line
// (as numbered here) of the statement that raised it:
//
//   23  def get_encrypted_searchable_fields(attribute):
//   24      encrypted_fields = []
//   25      datetime_fields = []
//   26      json_field = []
//   27
//   28      for attr in attribute:
//   29          if attr.get("encrypted"):
//   30              encrypted_fields.append(attr.get("name"))
//   31          elif attr.get("formType") == "datetime":
//   32              datetime_fields.append(attr.get("name"))
//   33          elif attr.get("type") == "object" or attr.get("formType") == "object":
//   34              json_field.append(attr.get("name"))
//   ..
//   37      return encrypted_fields, datetime_fields, json_field
#include "function.hpp"
#include "names.hpp"
#include "records.hpp"
#include "refs.hpp"
#include "traceback.hpp"

namespace {

struct Lists {
    PyObject* encrypted;
    PyObject* datetime;
    PyObject* json;
};

// The keys that exact-dict records are read with.  A JSON decoder shares one
// str object per distinct key across all the records it makes, and a dict
// look-up with the very key object it holds skips comparing the text, which
// is most of the cost of a look-up.  So, from the second dict record on, the
// keys are the records' own equal str objects where the record has them:
// the same texts, so the same look-ups.
class RecordKeys {
public:
    enum Key { ENCRYPTED, FORM_TYPE, TYPE, NAME, COUNT };

    // The key's own text, an interned str.
    static PyObject* text(Key key) noexcept {
        switch (key) {
            case ENCRYPTED: return names.encrypted;
            case FORM_TYPE: return names.formType;
            case TYPE: return names.type;
            default: return names.name;
        }
    }

    RecordKeys() noexcept {
        for (int k = 0; k < COUNT; ++k) {
            keys_[k] = text(static_cast<Key>(k));
        }
    }

    PyObject* operator[](Key key) const noexcept { return keys_[key]; }

    // Counts dict records; at the second, adopts its equal keys.
    void seen(PyObject* record) {
        if (++records_seen_ != 2) {
            return;
        }
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // Only exact str keys are compared, by their text: no code of the
        // host runs while the dict is walked.
        while (PyDict_Next(record, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                continue;
            }
            for (int k = 0; k < COUNT; ++k) {
                if (key != keys_[k] && records::equals(key, keys_[k]) == 1) {
                    owned_[k] = Ref::take(key);
                    keys_[k] = key;
                }
            }
        }
    }

private:
    PyObject* keys_[COUNT];
    Ref owned_[COUNT];  // the adopted keys, kept alive for the whole call
    int records_seen_ = 0;
};

// The tests, in their order; the first that holds decides.  `Reader` reads
// one record: `test(key, literal)` is get(key) == literal, or with no
// literal the truth of get(key); `add_name(list)` appends get("name").
template <class Reader>
int classify_with(Call& call, const Reader& read, const Lists& lists) {
    call.line = 29;
    int hit = read.test(RecordKeys::ENCRYPTED, nullptr);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 30;
        return read.add_name(lists.encrypted);
    }
    call.line = 31;
    hit = read.test(RecordKeys::FORM_TYPE, names.datetime);
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 32;
        return read.add_name(lists.datetime);
    }
    call.line = 33;
    hit = read.test(RecordKeys::TYPE, names.object);
    if (hit == 0) {
        hit = read.test(RecordKeys::FORM_TYPE, names.object);
    }
    if (hit != 0) {
        if (hit < 0) {
            return -1;
        }
        call.line = 34;
        return read.add_name(lists.json);
    }
    return 0;
}

// An exact dict, read in place.  Looked-up values are borrowed: nothing of
// the host's runs between a look-up and the use of its value, except inside
// truth() and equals(), which hold their own reference where it can.
struct DictReader {
    PyObject* record;
    const RecordKeys& keys;

    PyObject* value(RecordKeys::Key key) const {
        PyObject* v = PyDict_GetItemWithError(record, keys[key]);
        return v != nullptr || PyErr_Occurred() ? v : Py_None;
    }
    int test(RecordKeys::Key key, PyObject* literal) const {
        PyObject* v = value(key);
        if (v == nullptr) {
            return -1;
        }
        return literal ? records::equals(v, literal) : records::truth(v);
    }
    int add_name(PyObject* list) const {
        PyObject* name = value(RecordKeys::NAME);
        return name != nullptr ? PyList_Append(list, name) : -1;
    }
};

// Any other record, through its own get method, looked up for every read.
struct GenericReader {
    PyObject* record;

    int test(RecordKeys::Key key, PyObject* literal) const {
        Ref v = records::get(record, RecordKeys::text(key));
        if (!v) {
            return -1;
        }
        return literal ? records::equals(v.get(), literal) : records::truth(v.get());
    }
    int add_name(PyObject* list) const {
        Ref name = records::get(record, names.name);
        return name ? PyList_Append(list, name.get()) : -1;
    }
};

int classify_record(Call& call, PyObject* record, RecordKeys& keys, const Lists& lists) {
    if (PyDict_CheckExact(record)) {
        keys.seen(record);
        return classify_with(call, DictReader{record, keys}, lists);
    }
    return classify_with(call, GenericReader{record}, lists);
}

Ref get_encrypted_searchable_fields(Call& call, PyObject* attribute) {
    call.line = 24;
    Ref encrypted_fields = Ref::steal(PyList_New(0));
    if (!encrypted_fields) {
        return encrypted_fields;
    }
    call.line = 25;
    Ref datetime_fields = Ref::steal(PyList_New(0));
    if (!datetime_fields) {
        return datetime_fields;
    }
    call.line = 26;
    Ref json_field = Ref::steal(PyList_New(0));
    if (!json_field) {
        return json_field;
    }
    const Lists lists{encrypted_fields.get(), datetime_fields.get(), json_field.get()};
    RecordKeys keys;

    int done = records::for_each(call, 28, attribute, [&](PyObject* record) {
        return classify_record(call, record, keys, lists);
    });
    if (done < 0) {
        return Ref();
    }

    call.line = 37;
    Ref result = Ref::steal(PyTuple_New(3));
    if (!result) {
        return result;
    }
    PyTuple_SET_ITEM(result.get(), 0, encrypted_fields.release());
    PyTuple_SET_ITEM(result.get(), 1, datetime_fields.release());
    PyTuple_SET_ITEM(result.get(), 2, json_field.release());
    return result;
}

}  // namespace

FunctionDef classify_function = {
    .name = "get_encrypted_searchable_fields",
    .params = 1,
    .def_line = 23,
    .body = get_encrypted_searchable_fields,
    .traceback = TracebackSite("orvane.helpers.helper.get_encrypted_searchable_fields"),
};
