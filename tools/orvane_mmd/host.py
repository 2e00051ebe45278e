"""The host modules that ``orvane.helpers.helper`` imports, made in-process.

The extension module imports ``constants`` (``API_PREFIX``,
``IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE``), ``util.communicator``
(``_make_request``) and ``util.config`` (``config``).  An application without
such modules (the command, a test) calls :func:`install` first, which puts
module objects for all four names into ``sys.modules``.
"""

from __future__ import annotations

import sys
import types
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Any, Tuple

    # What the extension module needs of the host's config and request
    # function, as its stubs declare them.
    from orvane.helpers.helper import HostConfig, RequestFunction, SystemModuleEntry

# The record API's path under the platform's host: the URL of the model
# metadata is "https://" + host + API_PREFIX + "model_metadatas" + QUERY.
API_PREFIX = "/api/3/"

# The query that the fetch appends to that URL, "?" and all: every record of
# every module type, with its relationships, in the order of the types.  (The
# extension keeps its own copy, in names.hpp; the tests check that the two
# agree.)
QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"

# Form types whose relationships the search service does not index in
# reverse.  The extension module only requires the name to exist.
IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE: Tuple[str, ...] = ("file", "image", "richtext")

MODULE_NAME = "orvane.helpers.helper"

# The one setting that the extension module reads: ``config.get(SECTION, KEY)``
# is the record API's host.
SECTION, KEY = "dravix", "host"

# The four system modules, which share one entry (system_entry()) at the end
# of every summary, in this order.
SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")

# The three lists of a module entry, in the order of the classification
# result: encrypted, date-time and JSON-object attribute names.
LISTS = ("encrypted_fields", "datetime_fields", "json_field")


def system_entry() -> SystemModuleEntry:
    """The entry of the four system modules, new: each summary makes one and
    stores that same object under every name of SYSTEM_MODULES.  It has no
    encrypted_fields, peer_replicable or json_field."""
    return {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}


def install(
    config: HostConfig,
    make_request: RequestFunction,
    api_prefix: str = API_PREFIX,
    ignore_reverse_indexing_for_form_type: Any = IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE,
) -> None:
    """Makes ``constants``, ``util``, ``util.config`` and
    ``util.communicator`` importable with the given values, replacing any
    modules of those names.  When the extension module is loaded already,
    its own bindings are replaced as well, since it reads them there."""
    constants = types.ModuleType("constants", "Host constants.")
    setattr(constants, "API_PREFIX", api_prefix)
    setattr(
        constants,
        "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE",
        ignore_reverse_indexing_for_form_type,
    )
    config_module = types.ModuleType("util.config", "Host configuration.")
    setattr(config_module, "config", config)
    communicator = types.ModuleType("util.communicator", "Host request function.")
    setattr(communicator, "_make_request", make_request)
    util = types.ModuleType("util", "Host utilities.")
    setattr(util, "__path__", [])
    setattr(util, "config", config_module)
    setattr(util, "communicator", communicator)
    for module in (constants, util, config_module, communicator):
        sys.modules[module.__name__] = module

    loaded = sys.modules.get(MODULE_NAME)
    if loaded is not None:
        setattr(loaded, "API_PREFIX", api_prefix)
        setattr(
            loaded,
            "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE",
            ignore_reverse_indexing_for_form_type,
        )
        setattr(loaded, "config", config)
        setattr(loaded, "_make_request", make_request)
