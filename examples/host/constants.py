"""constants: the host application's constants.

``orvane.helpers.helper`` imports ``API_PREFIX`` and
``IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE`` from here when it loads.

API_PREFIX is the record API's path under the platform's host, with the
slashes on both sides: the module requests
"https://" + host + API_PREFIX + "model_metadatas?...".
"""

from orvane_mmd.host import API_PREFIX, IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE

__all__ = ["API_PREFIX", "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE"]
