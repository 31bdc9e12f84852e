"""Small helpers shared by the framework."""

from __future__ import annotations


def get_class_instance_hierarchy(exc: object) -> tuple[type, ...]:
    """The classes of `type(exc)`, most specific first (its method resolution order)."""
    return type(exc).__mro__
