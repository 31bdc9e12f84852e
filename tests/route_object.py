"""The route object a framework stores in a router: a pattern, a handler, its names."""


class Route:
    def __init__(self, pattern, handler=None, param_names=None):
        self.pattern = pattern
        self.handler = handler
        self.param_names = param_names

    def __repr__(self):
        return f"Route({self.pattern!r})"
