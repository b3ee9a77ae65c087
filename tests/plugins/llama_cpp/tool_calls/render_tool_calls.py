#!/usr/bin/env python3
"""Renders, with Python's Jinja2, each real template's own assistant tool-call turn and its generation
prompt, and prints them as JSON for the parser tests: the model output a template expects is what its
rendering of a past call writes after the generation prompt.

  render_tool_calls.py TEMPLATE_DIR  ->  [{"file", "prompt", "output", "reasoning", "calls"}]
"""
import datetime
import json
import os
import sys

import jinja2

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "Current weather of a city",
        "parameters": {"type": "object", "properties": {"location": {"type": "string"}},
                       "required": ["location"]}}},
    {"type": "function", "function": {
        "name": "get_time", "description": "Local time of a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"},
                                                         "utc_offset": {"type": "integer"}},
                       "required": ["city"]}}},
]
CALLS = [
    {"id": "a1B2c3D4e", "name": "get_weather", "arguments": {"location": "Paris"}},
    {"id": "f5G6h7J8k", "name": "get_time", "arguments": {"city": "New York", "utc_offset": -5}},
]
USER = {"role": "user", "content": "What is the weather in Paris?"}


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def render(source, messages, add_generation_prompt, eos):
    env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"], trim_blocks=True, lstrip_blocks=True)
    env.globals["raise_exception"] = raise_exception
    # As chat hosts define it: plain text (Jinja2's own filter returns markup, which escapes the text it is
    # joined to) with the keys in their order.
    env.filters["tojson"] = lambda value, indent=None, separators=None, sort_keys=False: json.dumps(
        value, ensure_ascii=False, indent=indent, separators=separators, sort_keys=sort_keys)
    env.globals["strftime_now"] = lambda fmt: datetime.datetime(2026, 1, 2).strftime(fmt)
    return env.from_string(source).render(messages=messages, tools=TOOLS, add_generation_prompt=add_generation_prompt,
                                          bos_token="<s>", eos_token=eos)


def tool_calls(calls, as_text):
    return [{"id": c["id"], "type": "function",
             "function": {"name": c["name"],
                          "arguments": json.dumps(c["arguments"]) if as_text else c["arguments"]}}
            for c in calls]


# The tokens that end an assistant turn: the model writes them, but generation stops at them.
TURN_ENDS = ["<|im_end|>", "<|eot_id|>", "<|eom_id|>", "</s>", "<|end|>", "<|call|>", "<|return|>",
             "<\uff5cend\u2581of\u2581sentence\uff5c>", "<|END_OF_TURN_TOKEN|>", "<|end_of_text|>"]
REASONING = "Checking the weather first."


def model_output(prompt, rendered):
    """What a model writes after `prompt` to produce the past turn in `rendered`, and its reasoning."""
    i = 0
    while i < min(len(prompt), len(rendered)) and prompt[i] == rendered[i]:
        i += 1
    prefix, reasoning = "", ""
    if i < len(prompt):
        # The generation prompt opens a reasoning block that a past turn leaves out (DeepSeek R1): the model
        # writes its reasoning and closes it.
        j = prompt.rfind("<think>")
        if j < 0 or j > i:
            return "", ""
        i, prefix, reasoning = j, REASONING + "\n</think>\n\n", REASONING
    output = rendered[i:]
    cut = min([output.find(end) for end in TURN_ENDS if end in output] + [len(output)])
    return prefix + output[:cut], reasoning


def main():
    folder = sys.argv[1]
    cases = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jinja"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            source = f.read()
        eos = "<\uff5cend\u2581of\u2581sentence\uff5c>" if "deepseek" in name else "</s>"
        try:
            prompt = render(source, [USER], True, eos)
        except Exception:  # a template that needs what this host does not give
            continue
        # Two calls where the template takes several in one turn, else one; arguments as objects where
        # the template takes them, else as JSON text.
        # A template that writes no past calls is left out (its calls are tested with hand-written output).
        def attempts():
            for calls in (CALLS, CALLS[:1]):
                for as_text in (False, True):
                    for content in ("", None):
                        yield calls, as_text, content
        for calls, as_text, content in attempts():
            message = {"role": "assistant", "content": content, "tool_calls": tool_calls(calls, as_text)}
            try:
                rendered = render(source, [USER, message], False, eos)
            except Exception:
                continue
            output, reasoning = model_output(prompt, rendered)
            if all(call["name"] in output for call in calls):
                cases.append({"file": name, "prompt": prompt, "output": output, "reasoning": reasoning,
                              "calls": calls})
                break
    json.dump(cases, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
