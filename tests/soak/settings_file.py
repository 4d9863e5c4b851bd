"""The build's settings file as the test scripts read it: NAME = value lines, comments
starting with '#'."""

import re


def read_settings(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            found = re.match(r"\s*([A-Z0-9_]+)\s*=\s*(.*?)\s*$", raw)
            if found:
                values[found.group(1)] = found.group(2)
    return values
