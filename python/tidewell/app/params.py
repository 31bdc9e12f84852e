"""Handler parameters by name: a handler that declares path parameters after the request,
`def user(request, id: int)`, is called as `user(request, id=42)`, each value converted
by its pattern's type. What to pass is decided once, when the route is registered."""

from __future__ import annotations

import functools
import inspect
import keyword
import uuid
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["bind_handler"]

Handler = Callable[..., Any]

# The pattern's type names whose values a handler receives as other than the text itself
# (str, string, path and untyped parameters arrive as they are).
_CONVERTERS: Mapping[str, Callable[[str], Any]] = {"int": int, "float": float, "uuid": uuid.UUID}

_P = inspect.Parameter
_BY_POSITION = (_P.POSITIONAL_ONLY, _P.VAR_POSITIONAL)


def bind_handler(handler: Handler, pattern: str, types: Mapping[str, str]) -> Handler:
    """What the route calls with the request: `handler` itself when it takes only the
    request, else an adapter that adds the values its parameters name. `types` maps the
    pattern's parameter names to their type names ("" when untyped)."""
    try:
        signature = inspect.signature(handler)
    except (TypeError, ValueError):
        return handler  # nothing to read (some builtins): called with the request alone
    params = list(signature.parameters.values())
    if not params or params[0].kind is _P.VAR_POSITIONAL:
        return handler
    first, rest = params[0], params[1:]
    if first.kind not in (_P.POSITIONAL_ONLY, _P.POSITIONAL_OR_KEYWORD):
        raise TypeError(
            f"The handler of {pattern!r} must take the request as its first positional "
            f"parameter, not {first.name!r}"
        )
    # Parameters right after the request that may come by position get their values so:
    # a positional call is cheaper than one with keywords.
    by_position: list[str] = []
    by_name: list[str] = []
    every_value = False
    for param in rest:
        if param.kind is _P.VAR_KEYWORD:
            every_value = True
        elif param.kind in _BY_POSITION:
            raise TypeError(
                f"The handler parameter {param.name!r} cannot be passed by name, so it cannot "
                f"receive a value of the pattern {pattern!r}"
            )
        elif param.name not in types:
            raise TypeError(
                f"The handler parameter {param.name!r} is not a parameter of the pattern "
                f"{pattern!r}"
            )
        elif param.kind is _P.POSITIONAL_OR_KEYWORD and not by_name:
            by_position.append(param.name)
        else:
            by_name.append(param.name)
    if every_value:
        taken = {*by_position, *by_name}
        by_name += [name for name in types if name not in taken]
        if first.name in by_name and first.kind is not _P.POSITIONAL_ONLY:
            raise TypeError(
                f"The parameter {first.name!r} of the pattern {pattern!r} would also reach "
                f"the handler's request parameter {first.name!r}"
            )
    if not by_position and not by_name:
        return handler
    return _adapter(handler, types, by_position, by_name)


def _adapter(
    handler: Handler, types: Mapping[str, str], by_position: list[str], by_name: list[str]
) -> Handler:
    # The adapter is compiled for its route, its values read and passed one by one: a
    # generic loop would build a dict and unpack it on every request, about twice the cost.
    namespace: dict[str, Any] = {"handler": handler, "__builtins__": {}}
    source = "request.route_values" if len(by_position) + len(by_name) == 1 else "values"

    def value_of(name: str) -> str:
        convert = _CONVERTERS.get(types[name])
        if convert is None:
            return f"{source}[{name!r}]"
        called = f"convert_{types[name]}"  # int, float, uuid
        namespace[called] = convert
        return f"{called}({source}[{name!r}])"

    args = ["request"] + [value_of(name) for name in by_position]
    in_dict = []
    for name in by_name:
        if name.isidentifier() and not keyword.iskeyword(name):
            args.append(f"{name}={value_of(name)}")
        else:  # a name that only **kwargs can take, such as {file-name}
            in_dict.append(f"{name!r}: {value_of(name)}")
    if in_dict:
        args.append("**{" + ", ".join(in_dict) + "}")
    lines = ["def bound(request):"]
    if source == "values":
        lines.append("    values = request.route_values")
    lines.append(f"    return handler({', '.join(args)})")
    exec("\n".join(lines), namespace)  # names are identifiers, keys are quoted with repr
    bound = functools.update_wrapper(namespace["bound"], handler)
    if inspect.iscoroutinefunction(handler):
        # It returns the handler's coroutine; say so to whoever inspects the route.
        inspect.markcoroutinefunction(bound)
    return bound
