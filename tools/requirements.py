"""Prints the requirements of the named groups, read from pyproject.toml.

Groups: "build" (the build-system requires), "runtime" (project dependencies),
"test" and "bench" (optional-dependencies, each with the runtime ones).
"""

import sys
import tomllib
from pathlib import Path

data = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
project = data["project"]
out: list[str] = []
for group in sys.argv[1:]:
    if group == "build":
        out += data["build-system"]["requires"] + ["cmake>=3.26", "ninja"]
    elif group == "runtime":
        out += project.get("dependencies", [])
    else:
        out += project.get("dependencies", []) + project["optional-dependencies"][group]
print(" ".join(dict.fromkeys(out)))
