#!/usr/bin/env python3
"""Streams a completion as the model writes it, then prints the figures.

    python3 examples/python/stream.py MODEL.gguf ["prompt"]
"""
import sys

import zelko

model = sys.argv[1]
prompt = sys.argv[2] if len(sys.argv) > 2 else "Once upon a time"

with zelko.LLM(model) as llm:
    stream = llm.stream(prompt, max_tokens=64)
    print(prompt, end="", flush=True)
    for piece in stream:          # the model writes while this loop runs; `break` would stop it
        print(piece, end="", flush=True)
    print()
    done = stream.completion
    print("%d tokens, %.1f tokens/s, stop reason %s" % (done.generated_tokens, done.decode_tokens_per_second,
                                                        done.stop_reason), file=sys.stderr)
