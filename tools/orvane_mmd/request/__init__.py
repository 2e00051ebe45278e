"""The request function (``Requester``), one JSON exchange over HTTPS, in
modules of one concern each.  Nothing is imported here: importing
``orvane_mmd.request.errors`` imports nothing else of the package."""
