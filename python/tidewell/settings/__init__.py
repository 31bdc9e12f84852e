"""Process-wide settings the framework reads at run time (JSON functions, text decoding)."""
