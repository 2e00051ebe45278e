"""The host's request function, one JSON exchange over HTTPS, in modules of
one concern each:

- :mod:`.errors`: the error classes and how a URL shows in their messages
  (neither urllib3 nor ssl, so that the command catches them cheaply);
- :mod:`.secrets`: the token and proxy password hidden in every text that
  comes from outside, log records included;
- :mod:`.proxies`: ``https_proxy`` and ``no_proxy``;
- :mod:`.deadline`: one deadline over every phase of a call (no urllib3);
- :mod:`.transport`: urllib3's connections, pools and retries under it;
- :mod:`.exchange`: one call, its answer and the words of its failures;
- :mod:`.requester`: ``Requester``, what a host binds as ``_make_request``.

Nothing is imported here, so that importing ``orvane_mmd.request.errors``
imports nothing else of the package.
"""
