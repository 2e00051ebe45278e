"""The host modules that ``orvane.helpers.helper`` imports, made in-process
by :func:`install` for an application without them (the command, a test)."""

from __future__ import annotations

import sys
import types
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Tuple

    from orvane.helpers.helper import HostConfig, RequestFunction

API_PREFIX = "/api/3/"

# (The extension keeps its own copy, in names.hpp; the tests check that they agree.)
QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"

# (The extension module only requires the name to exist.)
IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE: Tuple[str, ...] = ("file", "image", "richtext")

MODULE_NAME = "orvane.helpers.helper"

SECTION, KEY = "dravix", "host"

SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")

# The three lists of a module entry, in the order of the classification.
LISTS = ("encrypted_fields", "datetime_fields", "json_field")


def install(config: HostConfig, make_request: RequestFunction,
            api_prefix: str = API_PREFIX) -> None:
    """Makes the host modules, and a loaded extension module's bindings, these."""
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
