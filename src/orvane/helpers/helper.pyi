"""Model-metadata helpers for the search service.

Loading the module imports, from the host application, ``API_PREFIX`` and
``IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE`` from ``constants``,
``_make_request`` from ``util.communicator`` and ``config`` from
``util.config`` (each looked for inside the package ``orvane.helpers`` first,
then as a top-level module), and binds them as module globals.

``ModuleEntry``, ``SystemModuleEntry``, ``Summary``, ``ModuleRecord``,
``AttributeRecord``, ``HostConfig`` and ``RequestFunction`` exist for type
checking only: import them under ``if typing.TYPE_CHECKING:``.

Values taken from the platform's documents (display names, attribute names,
the "peerReplicable" flag, the "hydra:member" list) are passed on as the
document holds them; the types below are those of a well-formed document.
"""

from typing import (
    Any,
    Dict,
    Iterable,
    List,
    Mapping,
    Protocol,
    Tuple,
    TypedDict,
    Union,
    final,
)

class HostConfig(Protocol):
    """The host configuration: ``get("dravix", "host")`` gives the record
    API's host, the text between "https://" and ``API_PREFIX``."""

    def get(self, section: str, key: str, /) -> str: ...

class RequestFunction(Protocol):
    """The host's request function, as the module calls it:
    ``_make_request("get", url, body=None,
    headers={"Content-Type": "application/json"}, allow_503=False)``.  It
    returns the decoded answer, a mapping with "hydra:totalItems" and
    "hydra:member".  Any function that takes these arguments fits, with
    defaults or without, for instance ``def _make_request(method, url,
    body=None, headers=None, allow_503=True)``."""

    def __call__(
        self,
        method: str,
        url: str,
        /,
        *,
        body: None,
        headers: Dict[str, str],
        allow_503: bool,
    ) -> Any: ...

# An attribute record: one element of a module record's "attributes", read
# through its `get` ("encrypted", "formType", "type", "name").
AttributeRecord = Mapping[str, Any]

# A module record: one element of "hydra:member" ("type", "displayName",
# "attributes", and optionally "peerReplicable" and "trackable").
ModuleRecord = Dict[str, Any]

# Final: the module builds these dicts with exactly these keys, so a test
# such as `"encrypted_fields" in entry` tells the two apart.
@final
class ModuleEntry(TypedDict):
    """The summary entry of one module type."""

    display_name: str
    encrypted_fields: List[str]
    # With "modifyDate" and "createDate" last when the module is trackable.
    datetime_fields: List[str]
    # False when the module record has no "peerReplicable".
    peer_replicable: bool
    json_field: List[str]

@final
class SystemModuleEntry(TypedDict):
    """The one entry shared by "workflows", "rules", "workflow_collections"
    and "rule_collections": {"display_name": "{{ name }}",
    "datetime_fields": ["modifyDate", "createDate"]}."""

    display_name: str
    datetime_fields: List[str]

# Module type -> entry; the four system module names come last (unless a
# module type of the same name came earlier) and hold the same
# SystemModuleEntry object.
Summary = Dict[str, Union[ModuleEntry, SystemModuleEntry]]

# Host names, bound at load and read at every use.
API_PREFIX: str
IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE: Any
config: HostConfig
_make_request: RequestFunction

def get_nuvalo_mmd() -> List[ModuleRecord]:
    """Fetches the model metadata through ``_make_request`` and returns its
    "hydra:member" list (the document's own object) when its
    "hydra:totalItems" is true, else a new empty list."""

def get_encrypted_searchable_fields(
    attribute: Iterable[AttributeRecord], /
) -> Tuple[List[str], List[str], List[str]]:
    """Sorts attribute records into the names of the encrypted, date-time and
    JSON-object attributes, in that order; each record lands in one list at
    most."""

def get_mmd_meta() -> Summary:
    """Fetches the model metadata and returns the module metadata summary."""
