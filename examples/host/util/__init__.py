"""util: the host application's utility package (config, communicator)."""
