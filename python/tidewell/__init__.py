"""tidewell: the native core of a Python web framework."""
