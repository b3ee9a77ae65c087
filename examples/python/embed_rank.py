#!/usr/bin/env python3
"""Embeds documents and a query, orders the documents by cosine similarity, then reranks them with a
cross-encoder.

    python3 examples/python/embed_rank.py EMBEDDER.gguf RERANKER.gguf
"""
import sys

import zelko

query = "what is a cat"
documents = ["a cat is an animal", "hello world", "a dog is an animal", "the sky is blue"]

with zelko.Embedder(sys.argv[1]) as embedder:
    vectors = embedder.embed([query] + documents)       # unit length: a dot product is the cosine
    similarity = [sum(q * d for q, d in zip(vectors[0], row)) for row in vectors[1:]]
    print("by embedding:")
    for score, document in sorted(zip(similarity, documents), reverse=True):
        print("  %+.3f  %s" % (score, document))

with zelko.Reranker(sys.argv[2]) as reranker:
    print("by reranker:")
    for ranked in reranker.rank(query, documents, top_n=3):
        print("  %+.3f  %s" % (ranked.score, ranked.document))
