"""The host application's own code: what the search service does with the
module once its host modules (constants, util.config, util.communicator)
are importable.

    PYTHONPATH=examples/host ORVANE_MMD_CONFIG=... python -m search_service
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, List

from orvane.helpers import helper

if TYPE_CHECKING:
    from orvane.helpers.helper import Summary


def encrypted_fields_by_module(summary: Summary) -> Dict[str, List[str]]:
    """Module type -> the names of its encrypted fields (system modules have
    none)."""
    result: Dict[str, List[str]] = {}
    for module_type, entry in summary.items():
        if "encrypted_fields" in entry:
            result[module_type] = list(entry["encrypted_fields"])
    return result


def main() -> None:
    summary = helper.get_mmd_meta()
    for module_type, fields in encrypted_fields_by_module(summary).items():
        print("%s: %s" % (module_type, ", ".join(fields) or "-"))


if __name__ == "__main__":
    main()
