"""The host modules that ``orvane.helpers.helper`` imports, made in-process.

The extension module imports ``constants``, ``util.communicator``
(``_make_request``) and ``util.config`` (``config``).  An application without
such modules (the command, a test) calls :func:`install` first.
"""

from __future__ import annotations

import sys
import types
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Tuple

    from orvane.helpers.helper import HostConfig, RequestFunction

# The record API's path under the platform's host.
API_PREFIX = "/api/3/"

# The query that the fetch appends to the URL of the model metadata.  (The
# extension keeps its own copy, in names.hpp; the tests check that the two
# agree.)
QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"

# Form types whose relationships the search service does not index in
# reverse; the extension module only requires the name to exist.
IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE: Tuple[str, ...] = ("file", "image", "richtext")

MODULE_NAME = "orvane.helpers.helper"

# The one setting that the extension module reads: the record API's host.
SECTION, KEY = "dravix", "host"

# The four system modules, which share one entry at the end of every summary.
SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")

# The three lists of a module entry, in the order of the classification.
LISTS = ("encrypted_fields", "datetime_fields", "json_field")


def install(config: HostConfig, make_request: RequestFunction,
            api_prefix: str = API_PREFIX) -> None:
    """Makes ``constants``, ``util``, ``util.config`` and
    ``util.communicator`` importable with the given values, replacing any
    modules of those names.  When the extension module is loaded already,
    its own bindings are replaced as well, since it reads them there."""
    names = {"API_PREFIX": api_prefix,
             "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE": IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE}
    constants = types.ModuleType("constants")
    constants.__dict__.update(names)
    config_module = types.ModuleType("util.config")
    config_module.__dict__["config"] = config
    communicator = types.ModuleType("util.communicator")
    communicator.__dict__["_make_request"] = make_request
    util = types.ModuleType("util")
    util.__dict__.update(__path__=[], config=config_module, communicator=communicator)
    for module in (constants, util, config_module, communicator):
        sys.modules[module.__name__] = module
    loaded = sys.modules.get(MODULE_NAME)
    if loaded is not None:
        loaded.__dict__.update(names, config=config, _make_request=make_request)
