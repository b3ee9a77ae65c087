"""Failures raise the family's exception class, with the status, its name and the reason."""
from __future__ import annotations

import pytest

import zelko
from conftest import fixture, shared


def cases():
    stories = lambda: shared("stories260K.gguf")   # noqa: E731 - resolved when the case runs
    return [
        ("missing model", lambda: zelko.LLM("/nonexistent/model.gguf"), zelko.NotFoundError,
         "ZELKO_ERROR_FILE_NOT_FOUND", "model file '/nonexistent/model.gguf' does not exist"),
        ("not a model", lambda: zelko.LLM(fixture("image.png")), zelko.ModelLoadError,
         "ZELKO_ERROR_MODEL_LOAD", "failed to load GGUF model"),
        ("unknown plug-in", lambda: zelko.LLM(stories(), plugin="nope"), zelko.PluginError,
         "ZELKO_ERROR_INVALID_PLUGIN", "no plugin with this id is registered"),
        ("missing projector", lambda: zelko.VLM(fixture("llm-bpe.gguf"), "/nonexistent/mmproj.gguf"),
         zelko.NotFoundError, "ZELKO_ERROR_FILE_NOT_FOUND", "projector file"),
        ("unknown alias", lambda: zelko.resolve_device("tpu"), zelko.InvalidInputError,
         "ZELKO_ERROR_UNKNOWN_DEVICE", "device alias 'tpu'"),
        ("missing embedder", lambda: zelko.Embedder("/nonexistent/bert.gguf"), zelko.NotFoundError,
         "ZELKO_ERROR_FILE_NOT_FOUND", "does not exist"),
        ("bad pooling", lambda: zelko.Embedder(fixture("bert-mean.gguf"), pooling="max"), zelko.InvalidInputError,
         "ZELKO_ERROR_INVALID_INPUT", "pooling must be one of default, cls, mean, last"),
    ]


@pytest.mark.parametrize("name,action,error_class,status_name,detail", cases(), ids=[c[0] for c in cases()])
def test_creation_failures(name, action, error_class, status_name, detail):
    with pytest.raises(error_class) as caught:
        action()
    error = caught.value
    assert isinstance(error, zelko.ZelkoError)
    assert error.status_name == status_name
    assert error.status == zelko._records.STATUS_CODES[status_name]
    assert detail in error.detail
    assert error.status_message in str(error) and detail in str(error)


@pytest.mark.parametrize("options,detail", [
    ({"temperature": -1}, "temperature must be a finite number"),
    ({"top_p": 1.5}, "top_p must be a finite number from 0 to 1"),
    ({"max_tokens": 0}, "max_tokens must be an int"),
    ({"stop": ["a\0b"]}, "each stop string contains a NUL character"),
    ({"grammar": "root ::= \"a\"", "json_mode": True}, "give at most one of grammar, json_schema and json_mode"),
    ({"json_schema": {"type": "object", "$dynamicRef": "#meta"}},
     "JSON Schema rejected: unsupported keyword '$dynamicRef' at (root)"),
    ({"grammar": "root ::= ("}, ""),
])
def test_generation_argument_failures(stories_llm, options, detail):
    with pytest.raises(zelko.InvalidInputError) as caught:
        stories_llm.generate("Once upon a time", **options)
    assert isinstance(caught.value, ValueError)
    assert caught.value.status_name == "ZELKO_ERROR_INVALID_INPUT"
    assert detail in caught.value.detail
    # A refused call leaves the handle usable.
    assert stories_llm.generate("Once upon a time", max_tokens=2).generated_tokens == 2


def test_context_length():
    # A text model shifts its context instead; 1 s of audio takes 750 positions, more than 256.
    with zelko.VLM(fixture("llm-bpe.gguf"), fixture("mmproj-audio.gguf"), n_ctx=256) as vlm:
        with pytest.raises(zelko.ContextLengthError) as caught:
            vlm.generate("Listen.", audio=[fixture("audio.wav")], max_tokens=2)
        assert caught.value.status_name == "ZELKO_ERROR_CONTEXT_LENGTH"
    with zelko.Embedder(fixture("bert-mean.gguf")) as embedder:
        with pytest.raises(zelko.InvalidInputError) as caught:
            embedder.embed([[101] + [85] * 600 + [102]])
        assert "row 0 has 602 tokens, model was trained for 512" in caught.value.detail


def test_missing_cache_file_and_closed_handle(tmp_path, stories):
    llm = zelko.LLM(stories, n_ctx=256)
    with pytest.raises(zelko.NotFoundError) as caught:
        llm.load_cache(tmp_path / "missing.bin")
    assert isinstance(caught.value, FileNotFoundError)
    llm.close()
    llm.close()   # twice is fine
    assert llm.closed
    with pytest.raises(zelko.ZelkoError) as caught:
        llm.generate("Once upon a time")
    assert caught.value.status_name == "ZELKO_ERROR_NOT_INITIALIZED" and "closed" in caught.value.detail


def test_close_refused_while_a_stream_runs(stories_llm):
    stream = stories_llm.stream("Once upon a time", max_tokens=200)
    next(stream)
    with pytest.raises(zelko.BusyError):
        stories_llm.close()
    stream.close()
    assert not stories_llm.closed


@pytest.mark.parametrize("case", ["call from the callback", "call while reading a stream", "second stream"])
def test_calls_that_would_wait_forever_are_refused(stories_llm, case):
    if case == "call from the callback":
        seen = []

        def on_token(piece: str) -> bool:
            with pytest.raises(zelko.BusyError) as caught:
                stories_llm.generate("again", max_tokens=1)
            seen.append(caught.value.detail)
            return False

        stories_llm.generate("Once upon a time", max_tokens=10, on_token=on_token)
        assert seen == ["called from this LLM's own on_token callback"]
    else:
        stream = stories_llm.stream("Once upon a time", max_tokens=50)
        next(stream)
        with pytest.raises(zelko.BusyError) as caught:
            if case == "second stream":
                stories_llm.stream("Once upon a time")
            else:
                stories_llm.generate("Once upon a time", max_tokens=1)
        assert "a stream of this LLM is still open in this thread" in caught.value.detail
        stream.close()
    # Once the stream or the callback is over, the same thread may call again.
    assert stories_llm.generate("Once upon a time", max_tokens=2).generated_tokens == 2
