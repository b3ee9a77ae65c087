"""Embeddings and reranking against the C API's results (the zelko program's embed and rerank)."""
from __future__ import annotations

import math

import pytest

import zelko
from zelko import embedding as embedding_module
from conftest import cli, fixture

TEXTS = ["hello world", "what is a cat", "a cat is an animal, a dog is an animal"]


def rows(result) -> list[list[float]]:
    return [list(map(float, row)) for row in result]


@pytest.fixture(params=["numpy", "lists"])
def results_as(request, monkeypatch):
    """Runs a case with NumPy results and again with plain lists (as without NumPy installed)."""
    if request.param == "numpy":
        pytest.importorskip("numpy")
    else:
        monkeypatch.setattr(embedding_module, "numpy", None)
    return request.param


@pytest.mark.parametrize("model,pooling", [("bert-mean.gguf", "default"), ("bert-cls.gguf", "default"),
                                           ("bert-none.gguf", "default"), ("bert-mean.gguf", "cls")])
def test_vectors_equal_the_c_api(results_as, model, pooling):
    path = fixture(model)
    raw = cli("embed", "-m", path, "--pooling", pooling, "--no-normalize", *TEXTS)
    unit = cli("embed", "-m", path, "--pooling", pooling, *TEXTS)
    with zelko.Embedder(path, pooling=pooling) as embedder:
        got_raw = embedder.embed(TEXTS, normalize=False)
        got_unit = embedder.embed(TEXTS)
    if results_as == "numpy":
        assert got_raw.shape == (3, raw["dim"]) and str(got_raw.dtype) == "float32"
    else:
        assert isinstance(got_raw, list) and isinstance(got_raw[0][0], float)
    # Raw vectors are the runtime's floats, bit for bit; unit length is computed here, so within rounding.
    assert rows(got_raw) == [e["vector"] for e in raw["embeddings"]]
    for mine, theirs in zip(rows(got_unit), (e["vector"] for e in unit["embeddings"])):
        assert mine == pytest.approx(theirs, abs=2e-7)
        assert math.fsum(v * v for v in mine) == pytest.approx(1.0, abs=1e-5)


def test_tokenize_and_token_lists():
    with zelko.Embedder(fixture("bert-mean.gguf")) as embedder:
        assert embedder.tokenize("hello world") == [101, 85, 86, 102]
        assert embedder.tokenize("what is a cat") == [101, 87, 88, 1, 89, 102]
        assert embedder.tokenize("hello world", add_special=False) == [85, 86]
        by_text = rows(embedder.embed(["hello world", "what is a cat"]))
        by_ids = rows(embedder.embed([[101, 85, 86, 102], [101, 87, 88, 1, 89, 102]]))
        assert by_ids == by_text
        # A batch pads and masks its rows: each row equals itself embedded alone.
        assert rows(embedder.embed("what is a cat")) == [by_text[1]]
        assert embedder.stats.model_bytes > 0


def test_real_vocabulary_tokenizes_as_llama_cpp():
    with zelko.Embedder(fixture("bert-bge.gguf")) as embedder:
        assert embedder.tokenize("Hello world, this is a test.") == \
            [101, 7592, 2088, 1010, 2023, 2003, 1037, 3231, 1012, 102]


@pytest.mark.parametrize("model", ["rerank.gguf", "rerank-template.gguf"])
def test_rank_equals_the_c_api(model):
    path = fixture(model)
    documents = ["a cat is an animal", "hello world", "what is a dog", "a b c"]
    expected = cli("rerank", "-m", path, "-q", "what is a cat", *documents)["results"]
    with zelko.Reranker(path) as reranker:
        ranked = reranker.rank("what is a cat", documents)
        assert [(r.index, r.score, r.document) for r in ranked] == \
            [(e["index"], e["score"], e["document"]) for e in expected]
        assert [r.score for r in ranked] == sorted((r.score for r in ranked), reverse=True)
        assert reranker.rank("what is a cat", documents, top_n=2) == ranked[:2]
        scores = reranker.scores("what is a cat", documents)
        assert [scores[r.index] for r in ranked] == [r.score for r in ranked]
        assert reranker.rank("what is a cat", []) == []
