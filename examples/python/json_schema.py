#!/usr/bin/env python3
"""Makes the model answer with JSON that satisfies a JSON Schema.

    python3 examples/python/json_schema.py MODEL.gguf
"""
import json
import sys

import zelko

schema = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "maxLength": 20},
        "age": {"type": "integer", "minimum": 1, "maximum": 99},
        "likes": {"type": "array", "items": {"enum": ["cats", "dogs", "cake"]}, "maxItems": 2},
    },
    "required": ["name", "age", "likes"],
    "additionalProperties": False,
}

with zelko.LLM(sys.argv[1]) as llm:
    answer = llm.generate("Once upon a time there was a girl.", json_schema=schema, max_tokens=128)
    person = answer.json()        # the grammar guarantees it parses and matches the schema
    print(json.dumps(person, indent=2))
