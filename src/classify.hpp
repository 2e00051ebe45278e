// The classification of one module's attribute records, as the summary runs
// it for every module of one fetch.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "records.hpp"

// The keys of attribute records, in the order of the tests.
enum AttributeKey { ENCRYPTED, FORM_TYPE, TYPE, NAME, ATTRIBUTE_KEYS };

// How exact-dict attribute records are read.  One fetch decodes all its
// records with the same key objects, so the summary carries what one
// classification has adopted on to the next.
using AttributeKeys = records::DictKeys<ATTRIBUTE_KEYS>;

inline AttributeKeys::Texts attribute_texts() {
    return {names.encrypted, names.formType, names.type, names.name};
}

// The body of get_encrypted_searchable_fields(attribute), reading exact-dict
// records with `keys`.
Ref classify_attributes(Call& call, PyObject* attribute, AttributeKeys& keys);
