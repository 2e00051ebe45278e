"""The module's three functions in plain Python, as a host team would write
them: the one statement of the fetch, the classification and the summary
that the tests and the benchmarks compare the module with.

Like the module, the functions read the host names `config`, `API_PREFIX`
and `_make_request` from their own module's globals at every call: a caller
binds them here first (`plain.config = ...`).  The query and the system
modules are the tests' own literal texts (support.py).  This is a reference for the tests and benchmarks only, not a
second implementation for hosts: the step-by-step model in model.py, which
records which step raised, is checked against it (test_properties.py).
"""

from support import QUERY, system_entry
from support import SYSTEM_NAMES as SYSTEM_MODULES

# The host names, bound by the caller.
config = None
API_PREFIX = None
_make_request = None


def get_nuvalo_mmd():
    host = config.get("dravix", "host")
    url = "https://" + host + API_PREFIX + "model_metadatas" + QUERY
    headers = {"Content-Type": "application/json"}
    api_data = _make_request("get", url, body=None, headers=headers, allow_503=False)
    if api_data.get("hydra:totalItems"):
        return api_data.get("hydra:member")
    return []


def get_encrypted_searchable_fields(attribute):
    encrypted_fields = []
    datetime_fields = []
    json_field = []
    for attr in attribute:
        if attr.get("encrypted"):
            encrypted_fields.append(attr.get("name"))
        elif attr.get("formType") == "datetime":
            datetime_fields.append(attr.get("name"))
        elif attr.get("type") == "object" or attr.get("formType") == "object":
            json_field.append(attr.get("name"))
    return encrypted_fields, datetime_fields, json_field


def get_mmd_meta():
    system_module_meta = system_entry()
    nuvalo_mmd = get_nuvalo_mmd()
    modules_mmd = {}
    for module in nuvalo_mmd:
        fields_list, datetime_list, json_list = get_encrypted_searchable_fields(
            module["attributes"]
        )
        peer_replicable = module.get("peerReplicable", False)
        if module.get("trackable"):
            datetime_list.append("modifyDate")
            datetime_list.append("createDate")
        mod = {
            "display_name": module["displayName"],
            "encrypted_fields": fields_list,
            "datetime_fields": datetime_list,
            "peer_replicable": peer_replicable,
            "json_field": json_list,
        }
        modules_mmd[module["type"]] = mod
    for name in SYSTEM_MODULES:
        modules_mmd[name] = system_module_meta
    return modules_mmd
