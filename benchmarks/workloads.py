"""The model-metadata documents that the benchmark runs on, made from a seed
so that a run can be repeated.

Two shapes:

- flat: 200 modules of exactly 40 attribute records, 13 keys each, every
  value a str, bool, int or None (about 3% encrypted, 8% date-time, 5%
  JSON-object fields);
- nested: records as a platform sends them, with nested objects among their
  13 keys ("validation", "descriptions"), and a number of attributes per
  module drawn from a normal distribution around 40 (standard deviation 13,
  at least 1); about 5% encrypted, 10% date-time and 26% JSON-object fields.

Both pass through json.dumps and json.loads, as the host's request function
hands a document over: the keys are the decoder's (not interned, one str
object per distinct key and document), the values fresh objects.
"""

import json
import random

MODULES = 200
SEED = 20240611

TRACKABLE_SHARE = 0.85


def _module_record(rnd, index, modules, attributes):
    type_ = "module_%03d" % index
    record = {  # 14 keys, or 13 without "peerReplicable"
        "@id": "/api/v1/model_metadatas/%d" % index,
        "@type": "ModelMetadata",
        "id": index,
        "type": type_,
        "displayName": type_.replace("_", " ").title(),
        "description": "Records of type %s." % type_,
        "trackable": rnd.random() < TRACKABLE_SHARE,
        "peerReplicable": rnd.random() < 0.3,
        "version": rnd.randint(1, 40),
        "createdAt": "2024-01-%02dT08:00:00+00:00" % (index % 28 + 1),
        "updatedAt": "2024-06-%02dT17:30:00+00:00" % (index % 28 + 1),
        "relationships": [
            {"name": "owner", "type": "users"},
            {"name": "parent", "type": "module_%03d" % ((index + 1) % modules)},
        ],
        "attributes": attributes,
    }
    if index % 5 == 0:
        del record["peerReplicable"]  # the key is optional
    return record


# -- flat ---------------------------------------------------------------------

FLAT_ATTRIBUTES = 40

# (type, formType, share): the attribute kinds of a typical platform.
FLAT_KINDS = [
    ("string", "text", 0.34),
    ("string", "textarea", 0.08),
    ("string", "select", 0.10),
    ("integer", "number", 0.08),
    ("number", "number", 0.05),
    ("boolean", "checkbox", 0.08),
    ("string", "datetime", 0.08),
    ("string", "date", 0.04),
    ("object", "json", 0.03),
    ("array", "object", 0.02),
    ("string", "hidden", 0.05),
    ("array", "multiselect", 0.05),
]
FLAT_ENCRYPTED_SHARE = 0.03


def _flat_attribute(rnd, module_index, index):
    kinds = [(t, f) for t, f, _ in FLAT_KINDS]
    weights = [w for _, _, w in FLAT_KINDS]
    type_, form_type = rnd.choices(kinds, weights)[0]
    name = "f%d_%s_%d" % (module_index, form_type, index)
    return {  # 13 keys
        "name": name,
        "displayName": name.replace("_", " ").title(),
        "type": type_,
        "formType": form_type,
        "encrypted": rnd.random() < FLAT_ENCRYPTED_SHARE,
        "required": rnd.random() < 0.2,
        "unique": rnd.random() < 0.05,
        "searchable": rnd.random() < 0.6,
        "readOnly": rnd.random() < 0.1,
        "position": index,
        "length": rnd.choice([None, 64, 255, 4000]),
        "defaultValue": rnd.choice([None, None, None, "", "0"]),
        "description": "The %s of module %d." % (name, module_index),
    }


def flat_members(seed=SEED, modules=MODULES):
    rnd = random.Random(seed)
    return [
        _module_record(rnd, i, modules,
                       [_flat_attribute(rnd, i, a) for a in range(FLAT_ATTRIBUTES)])
        for i in range(modules)
    ]


# -- nested -------------------------------------------------------------------

NESTED_MEAN, NESTED_SD = 40, 13

# (type, formType, share), summing to 1 with the encrypted share: 10%
# date-time, 26% JSON objects (by "type" or by "formType"), the rest passed
# over.
NESTED_KINDS = [
    ("datetime", "datetime", 0.10),
    ("object", "json", 0.14),
    ("object", "lookup", 0.07),
    ("array", "object", 0.05),
    ("text", "text", 0.25),
    ("text", "textarea", 0.07),
    ("picklist", "select", 0.08),
    ("integer", "number", 0.07),
    ("boolean", "checkbox", 0.06),
    ("date", "date", 0.06),
]
NESTED_ENCRYPTED_SHARE = 0.05


def _nested_attribute(rnd, index):
    encrypted = rnd.random() < NESTED_ENCRYPTED_SHARE
    if encrypted:
        type_, form_type = "text", "text"
    else:
        kinds = [(t, f) for t, f, _ in NESTED_KINDS]
        weights = [w for _, _, w in NESTED_KINDS]
        type_, form_type = rnd.choices(kinds, weights)[0]
    title = "Field %d" % index
    return {  # 13 keys, two of them nested objects
        "@type": "AttributeMetadata",
        "name": "field%d" % index,
        "title": title,
        "type": type_,
        "formType": form_type,
        "encrypted": encrypted,
        "visibility": rnd.random() < 0.9,
        "searchable": rnd.random() < 0.6,
        "writeable": rnd.random() < 0.8,
        "validation": {"required": rnd.random() < 0.2, "minlength": 0,
                       "maxlength": rnd.choice([64, 255, 4000])},
        "defaultValue": rnd.choice([None, None, None, "", "0"]),
        "descriptions": {"singular": title, "plural": "Fields %d" % index},
        "orderIndex": index,
    }


def nested_members(seed=SEED, modules=MODULES):
    rnd = random.Random(seed)
    members = []
    for i in range(modules):
        count = max(1, round(rnd.gauss(NESTED_MEAN, NESTED_SD)))
        members.append(_module_record(rnd, i, modules,
                                      [_nested_attribute(rnd, a) for a in range(count)]))
    return members


# -- the document ---------------------------------------------------------------

SHAPES = {"flat": flat_members, "nested": nested_members}


def document(members):
    """A Hydra collection holding `members`, as the decoded JSON answer."""
    doc = {
        "@context": "/api/v1/contexts/ModelMetadata",
        "@id": "/api/v1/model_metadatas",
        "@type": "hydra:Collection",
        "hydra:totalItems": len(members),
        "hydra:member": members,
    }
    return json.loads(json.dumps(doc))


def make(shape, seed=SEED, modules=MODULES):
    """The decoded document of `shape` ("flat" or "nested")."""
    return document(SHAPES[shape](seed, modules))
