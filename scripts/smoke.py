"""Checks an installed orvane-helpers on the interpreter that runs this file:
the extension imports against stand-in host modules and gives the summary
of a two-record export.  For a wheel on an interpreter, build or
architecture where the suites do not run (or before they do), in a second:
it needs nothing but the extension and the standard library.

    python scripts/smoke.py     prints one line; exits 1 with the reason if not

Run from outside the checkout or not, it never imports from src/: the
extension is only ever the installed one.
"""

import sys
import types

QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"
SYSTEM_ENTRY = {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}
SYSTEM_NAMES = ["workflows", "rules", "workflow_collections", "rule_collections"]

DOCUMENT = {
    "hydra:totalItems": 2,
    "hydra:member": [
        {"type": "lead", "displayName": "Lead", "peerReplicable": True, "trackable": True,
         "attributes": [{"name": "secret", "encrypted": True},
                        {"name": "due", "formType": "datetime"},
                        {"name": "payload", "type": "object"},
                        {"name": "title", "type": "text"}]},
        {"type": "note", "displayName": "Note", "attributes": []},
    ],
}
EXPECTED = {
    "lead": {"display_name": "Lead", "encrypted_fields": ["secret"],
             "datetime_fields": ["due", "modifyDate", "createDate"],
             "peer_replicable": True, "json_field": ["payload"]},
    "note": {"display_name": "Note", "encrypted_fields": [], "datetime_fields": [],
             "peer_replicable": False, "json_field": []},
}
EXPECTED.update((name, SYSTEM_ENTRY) for name in SYSTEM_NAMES)


class Config:
    def get(self, section, key):
        return "platform.example"


requests = []


def make_request(method, url, body=None, headers=None, allow_503=True):
    requests.append((method, url))
    return DOCUMENT


def install_host():
    constants = types.ModuleType("constants")
    constants.API_PREFIX = "/api/v1/"
    constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("hidden",)
    util = types.ModuleType("util")
    util.__path__ = []
    config = types.ModuleType("util.config")
    config.config = Config()
    communicator = types.ModuleType("util.communicator")
    communicator._make_request = make_request
    util.config, util.communicator = config, communicator
    for module in (constants, util, config, communicator):
        sys.modules[module.__name__] = module


def main():
    # The checkout's own folders are not where the extension is to come from.
    sys.path[:] = [entry for entry in sys.path if entry not in ("", ".")]
    install_host()
    from orvane.helpers import helper

    summary = helper.get_mmd_meta()
    url = "https://platform.example/api/v1/model_metadatas" + QUERY
    problems = []
    if requests != [("get", url)]:
        problems.append("requests %r, not one GET of %s" % (requests, url))
    if list(summary) != list(EXPECTED) or summary != EXPECTED:
        problems.append("summary %r, not %r" % (summary, EXPECTED))
    if not all(summary[name] is summary["workflows"] for name in SYSTEM_NAMES):
        problems.append("the system modules do not share one entry")
    where = getattr(helper, "__file__", "built in")
    if problems:
        sys.exit("smoke test FAILED on %s (%s): %s" % (sys.version.split()[0], where,
                                                       "; ".join(problems)))
    print("smoke test passed on %s: %s gave the summary of a two-record export"
          % (sys.version.split()[0], where))


if __name__ == "__main__":
    main()
