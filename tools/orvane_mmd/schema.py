"""What of a model-metadata export the summary reads, as types for
msgspec's decoder, which builds only these keys and skips the others.  (A
TypedDict decodes to an exact ``dict``, so the module takes its dict path.)
"""

from __future__ import annotations

from typing import Any, List, TypedDict

Attribute = TypedDict("Attribute", {
    "encrypted": Any, "formType": Any, "type": Any, "name": Any}, total=False)
Member = TypedDict("Member", {
    "type": Any, "displayName": Any, "attributes": List[Attribute], "peerReplicable": Any,
    "trackable": Any}, total=False)
Export = TypedDict("Export", {
    "hydra:totalItems": Any, "hydra:member": List[Member]}, total=False)
