"""The ctypes records against the public headers: every size and field offset the headers pin (and the C
compiler checks there) must hold for the mirror too, and every public record must be mirrored."""
from __future__ import annotations

import ctypes
import re

import pytest

from conftest import SOURCE_DIR
from zelko import _records

HEADERS = SOURCE_DIR / "sdk" / "include" / "zelko"
PLUGIN_ONLY = {"zelko_PluginTable", "zelko_LlmTable", "zelko_VlmTable", "zelko_EmbeddingTable"}


def pins():
    found = []
    for header in ("common.h", "llm.h", "vlm.h", "embedding.h"):
        text = (HEADERS / header).read_text()
        for name, value in re.findall(r"ZELKO_PIN_SIZE\((\w+),\s*(\d+)\);", text):
            found.append((header, name, None, int(value)))
        for name, field, value in re.findall(r"ZELKO_PIN_OFFSET\((\w+),\s*(\w+),\s*(\d+)\);", text):
            found.append((header, name, field, int(value)))
    return found


PINS = pins()


def test_headers_pin_layouts():
    assert len(PINS) > 100, "the pin lines of the headers were not found in %s" % HEADERS


@pytest.mark.parametrize("header,record,field,expected", PINS,
                         ids=["%s.%s" % (p[1], p[2] or "size") for p in PINS])
def test_record_layout(header, record, field, expected):
    mirror = _records.RECORDS.get(record)
    assert mirror is not None, "%s (%s) has no ctypes mirror" % (record, header)
    if field is None:
        assert ctypes.sizeof(mirror) == expected
    else:
        assert getattr(mirror, field).offset == expected


def test_every_public_record_is_mirrored():
    listed = re.findall(r"ZT_RECORD\((\w+)\)", (SOURCE_DIR / "tests/runtime/headers/records.inc").read_text())
    assert listed
    missing = [name for name in listed if name not in PLUGIN_ONLY and name not in _records.RECORDS]
    assert missing == []


def test_every_public_function_has_a_prototype():
    declared = set()
    for header in ("common.h", "llm.h", "vlm.h", "embedding.h"):
        declared |= set(re.findall(r"ZELKO_API [^;(]*?\b(zelko_\w+)\s*\(", (HEADERS / header).read_text()))
    # Registering a C plug-in from Python is not offered.
    assert declared - set(_records.PROTOTYPES) == {"zelko_register_plugin"}
