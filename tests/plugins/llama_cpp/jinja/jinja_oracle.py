"""Renders chat templates with Python's Jinja2 the way model tooling sets it up; the reference the
engine's output is compared with, byte for byte.

Usage: jinja_oracle.py CASES.json  prints a JSON list with, for each case {"template": text or
"template_file": path, "context": {...}}, either {"text": rendered} or {"error": kind, "message": text}
(kind "raised" for raise_exception, else the exception's class name)."""
import datetime
import json
import os
import sys

import jinja2
import jinja2.ext
import jinja2.nodes
import jinja2.sandbox


class Raised(Exception):
    pass


def raise_exception(message):
    raise Raised(message)


def strftime_now(fmt):
    # The tests fix the clock (seconds since the epoch), as they fix the engine's.
    fixed = os.environ.get("ZELKO_JINJA_NOW")
    now = datetime.datetime.fromtimestamp(int(fixed)) if fixed else datetime.datetime.now()
    return now.strftime(fmt)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


class GenerationBlock(jinja2.ext.Extension):
    """{% generation %}...{% endgeneration %}: model tooling marks the assistant's text with it; for
    rendering it is the text between."""
    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(("name:endgeneration",), drop_needle=True)
        return jinja2.nodes.Scope(body, lineno=lineno)


def environment():
    env = jinja2.sandbox.ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols, GenerationBlock])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    env = environment()
    compiled = {}
    results = []
    for case in cases:
        source = case.get("template")
        if source is None:
            with open(case["template_file"], encoding="utf-8", newline="") as f:
                source = f.read()
        try:
            if source not in compiled:
                compiled[source] = env.from_string(source)
            results.append({"text": compiled[source].render(**case.get("context", {}))})
        except Raised as e:
            results.append({"error": "raised", "message": str(e)})
        except Exception as e:  # the engine must fail too; the kind is for the reader
            results.append({"error": type(e).__name__, "message": str(e)})
    json.dump(results, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
