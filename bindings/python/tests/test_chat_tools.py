"""LLM.chat with tools on stories260K and Qwen 2.5's template: calls that tool_choice enforces validate
against their schema, events add up to the result, and the refusals."""
from __future__ import annotations

import json

import jsonschema
import pytest

import zelko
from conftest import SHARED

WEATHER = {"type": "object", "additionalProperties": False, "required": ["location", "days"],
           "properties": {"location": {"type": "string", "enum": ["Paris", "Rome"]},
                          "days": {"type": "integer", "minimum": 1, "maximum": 7}}}
TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Forecast", "parameters": WEATHER}}]
MESSAGES = [{"role": "user", "content": "What is the weather in Paris?"}]


@pytest.fixture(scope="module")
def qwen_llm(stories):
    template = SHARED.parent / "templates" / "Qwen-Qwen2.5-7B-Instruct.jinja"
    if not template.is_file():
        pytest.skip("template %s not found" % template)
    with zelko.LLM(stories, n_ctx=1024, threads=2, template=template.read_text()) as llm:
        yield llm


@pytest.mark.parametrize("choice", ["required", "get_weather"])
def test_enforced_calls_validate(qwen_llm, choice):
    qwen_llm.reset()
    answer = qwen_llm.chat(MESSAGES, tools=TOOLS, tool_choice=choice, parallel_tool_calls=False, max_tokens=96)
    assert isinstance(answer, zelko.ChatCompletion)
    assert answer.stop_reason == "tool_calls"
    assert len(answer.tool_calls) == 1
    call = answer.tool_calls[0]
    assert call.name == "get_weather" and len(call.id) == 9
    jsonschema.validate(call.parsed_arguments(), WEATHER)

    # The same through events.
    qwen_llm.reset()
    events = []
    streamed = qwen_llm.chat(MESSAGES, tools=TOOLS, tool_choice=choice, parallel_tool_calls=False, max_tokens=96,
                             on_event=lambda kind, value: events.append((kind, value)))
    assert [e[1] for e in events if e[0] == "tool_call"] == list(streamed.tool_calls)
    assert "".join(e[1] for e in events if e[0] == "content") == streamed.content
    assert [(c.name, c.arguments) for c in streamed.tool_calls] == [(c.name, c.arguments) for c in answer.tool_calls]


def test_free_answer_without_tools(qwen_llm):
    qwen_llm.reset()
    answer = qwen_llm.chat(MESSAGES, tools=TOOLS, tool_choice="none", max_tokens=16)
    assert answer.tool_calls == () and answer.content and answer.stop_reason == "length"
    # The plain form still returns the completion, now with its content.
    plain = qwen_llm.chat(MESSAGES, max_tokens=4)
    assert plain.content == plain.text and plain.tool_calls == ()


def test_refusals(qwen_llm):
    with pytest.raises(zelko.InvalidInputError):
        qwen_llm.chat(MESSAGES, tools=TOOLS, tool_choice="no_such_tool")
    with pytest.raises(zelko.InvalidInputError):
        qwen_llm.chat(MESSAGES, tools=TOOLS, stream=True)
    with pytest.raises(zelko.InvalidInputError):
        qwen_llm.chat(MESSAGES, tools=TOOLS, tool_choice="required", json_mode=True)
    with pytest.raises(zelko.ContextLengthError):
        qwen_llm.chat([{"role": "user", "content": "word " * 1500}], tools=TOOLS)
