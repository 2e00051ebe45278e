"""The request function, ``Requester``, in modules of one concern each."""
