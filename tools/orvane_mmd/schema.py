"""What of a model-metadata export the summary reads, as types for
msgspec's decoder.

``msgspec.json.Decoder(Export)`` builds only these keys, as plain dicts and
lists (a TypedDict decodes to an exact ``dict``, so the module takes its
dict path), and skips every other key, checking only its syntax.  A record
that is not an object, or "hydra:member" or "attributes" that is not a list,
does not fit, and the text is then decoded in full
(:func:`orvane_mmd.jsontext.loads_summary`).
"""

from __future__ import annotations

from typing import Any, List, TypedDict

Attribute = TypedDict("Attribute", {
    "encrypted": Any,
    "formType": Any,
    "type": Any,
    "name": Any,
}, total=False)

Member = TypedDict("Member", {
    "type": Any,
    "displayName": Any,
    "attributes": List[Attribute],
    "peerReplicable": Any,
    "trackable": Any,
}, total=False)

Export = TypedDict("Export", {
    "hydra:totalItems": Any,
    "hydra:member": List[Member],
}, total=False)
