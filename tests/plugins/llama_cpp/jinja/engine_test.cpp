// The engine, construct by construct: each case is rendered by the engine and by Python's Jinja2 and
// must come out byte-identical (or raise in both). Then the limits, the sandbox's refusals, error
// positions, and which bytes of the output are marked as caller data.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "jinja/template.h"
#include "oracle.h"

namespace {

using json = nlohmann::ordered_json;
using zelko::jinja::Limits;
using zelko::jinja::Template;
using zelko::jinja::TemplateError;

struct Case {
    const char* name;
    const char* source;
    const char* context; // JSON
};

const json kData = json::parse(R"({
    "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi there"},
                 {"role": "assistant", "content": "Hello!", "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]}],
    "names": ["b", "A", "c", "a"], "nums": [3, 1.5, -2, 10], "d": {"z": 1, "a": [1, 2], "m": {"k": "v"}},
    "s": "  Hello, World  ", "u": "héllo wörld", "empty": "", "none": null, "t": true, "f": false,
    "n": 7, "x": 2.5, "big": 1e20, "small": 0.0001, "tiny": 1e-7
})");

const Case kCases[] = {
    // output and whitespace
    {"text", "plain text", "{}"},
    {"trailing_newline_dropped", "a\n", "{}"},
    {"two_trailing_newlines", "a\n\n", "{}"},
    {"crlf", "a\r\nb{% if true %}\r\nc{% endif %}", "{}"},
    {"trim_blocks", "{% if true %}\nyes\n{% endif %}\nafter", "{}"},
    {"lstrip_blocks", "  {% if true %}\n  x\n  {% endif %}\n  y", "{}"},
    {"lstrip_after_trim", "{% for i in [1,2] %}\n    {% if i %}{{ i }}{% endif %}\n{% endfor %}", "{}"},
    {"minus_markers", "a  {{- 'b' -}}  c {%- if true -%} d {%- endif -%}  e", "{}"},
    {"plus_markers", "  {%+ if true +%}\nx{% endif %}", "{}"},
    {"variable_no_lstrip", "  {{ 'x' }}\n", "{}"},
    {"comment", "a {# note #} b\n  {# line #}\nc {#- x -#} d", "{}"},
    {"raw", "{% raw %}{{ not }}{% endraw %}", "{}"},
    // values printed the Python way
    {"print_values", "{{ none }} {{ t }} {{ f }} {{ n }} {{ x }} {{ big }} {{ small }} {{ tiny }} {{ 1/3 }}", "{}"},
    {"print_list_dict", "{{ names }} {{ d }} {{ [none, true, 1.0, 'it\\'s', \"q\\\"\"] }} {{ (1,) }} {{ (1, 2) }}", "{}"},
    {"print_undefined", "[{{ missing }}][{{ d.missing }}][{{ d['missing'] }}]", "{}"},
    {"arith", "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 1 + 2.0 }} {{ 10 / 4 }} {{ 3 - 5 }} {{ 'ab' * 3 }} {{ [1] * 2 }} {{ true + 1 }}", "{}"},
    {"concat", "{{ 'a' ~ 1 ~ none ~ missing ~ [1] }} {{ 'a' + 'b' }} {{ [1] + [2] }}", "{}"},
    {"adjacent_strings", "{{ 'a' \"b\" 'c' }}", "{}"},
    {"escapes", "{{ 'tab\\tnl\\n\\u00e9\\x41\\\\' }}", "{}"},
    {"compare", "{{ 1 < 2 < 3 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ [1, 2] == [1, 2] }} {{ 'a' != 'b' }} {{ 2 >= 3 }}", "{}"},
    {"in_not_in", "{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'z' in d }} {{ 'q' not in d }} {{ 1 in missing }}", "{}"},
    {"logic", "{{ none or 'x' }} {{ 0 and 1 }} {{ not none }} {{ 'a' if t else 'b' }} {{ 'a' if f }}|{{ 1 if f else 2 if t else 3 }}", "{}"},
    {"is_not", "{{ none is not none }} {{ n is not string }} {{ not n is string }}", "{}"},
    // names, attributes, items, slices
    {"attribute_and_item", "{{ messages[1].content }} {{ messages[1]['role'] }} {{ messages[-1].tool_calls[0].function.arguments.a }} {{ d.m.k }}", "{}"},
    {"dict_method_shadowing", "{{ d.items()|list }} {{ d.keys()|list }} {{ d.values()|list|length }} {{ d.get('z') }} {{ d.get('q', 'dflt') }} {{ d.get('q') }}", "{}"},
    {"slices", "{{ names[1:] }} {{ names[:-1] }} {{ names[::-1] }} {{ names[::2] }} {{ u[1:4] }} {{ u[::-1] }} {{ 'abc'[-1] }} {{ names[10:] }}", "{}"},
    {"string_index_unicode", "{{ u[1] }}{{ u|length }}", "{}"},
    // statements
    {"if_elif_else", "{% for v in [1, 2, 3] %}{% if v == 1 %}one{% elif v == 2 %}two{% else %}many{% endif %};{% endfor %}", "{}"},
    {"for_loop_vars", "{% for m in messages %}{{ loop.index0 }}{{ loop.index }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }}{{ loop.previtem.role if loop.previtem is defined }}{{ loop.nextitem.role if loop.nextitem }}|{% endfor %}", "{}"},
    {"for_filter_else", "{% for m in messages if m.role != 'system' %}{{ loop.index }}{{ m.role }}{% else %}none{% endfor %}{% for x in [] %}x{% else %}empty{% endfor %}", "{}"},
    {"for_unpack", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for a, b in [[1, 2], (3, 4)] %}{{ a + b }}{% endfor %}", "{}"},
    {"for_over_dict_and_string", "{% for k in d %}{{ k }}{% endfor %}{% for c in 'héy' %}[{{ c }}]{% endfor %}", "{}"},
    {"break_continue", "{% for i in range(10) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}", "{}"},
    {"loop_cycle", "{% for i in range(4) %}{{ loop.cycle('a', 'b', 'c') }}{% endfor %}", "{}"},
    {"set_scoping", "{% set x = 1 %}{% for i in [1, 2] %}{{ x }}{% set x = x + 10 %}{{ x }}{% endfor %}{{ x }}{% if true %}{% set x = 5 %}{% endif %}{{ x }}", "{}"},
    {"namespace", "{% set ns = namespace(count=0, last=none) %}{% for m in messages %}{% set ns.count = ns.count + 1 %}{% set ns.last = m.role %}{% endfor %}{{ ns.count }} {{ ns.last }}", "{}"},
    {"set_tuple_and_block", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set block %}  inner {{ a }}  {% endset %}[{{ block }}]{% set up | upper %}x{% endset %}{{ up }}", "{}"},
    {"macro", "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('A') }} {{ greet('B', '?') }} {{ greet(name='C', punct='.') }} {{ greet() }}", "{}"},
    {"macro_caller", "{% macro box() %}[{{ caller() }}]{% endmacro %}{% call box() %}inside{% endcall %}{% macro each(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(v) each([1, 2]) %}<{{ v }}>{% endcall %}", "{}"},
    {"macro_recursion", "{% macro r(n) %}{{ n }}{% if n > 0 %}{{ r(n - 1) }}{% endif %}{% endmacro %}{{ r(5) }}", "{}"},
    {"filter_block", "{% filter upper %}abc {{ 'd' }}{% endfilter %}", "{}"},
    {"with_block", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}", "{}"},
    {"generation_block", "a{% generation %}b{{ 1 }}{% endgeneration %}c", "{}"},
    // tests
    {"tests", "{{ messages is sequence }} {{ d is mapping }} {{ s is string }} {{ n is number }} {{ x is number }} {{ t is number }} {{ n is integer }} {{ x is float }} {{ d is iterable }} {{ s is iterable }} {{ n is iterable }} {{ none is none }} {{ missing is undefined }} {{ n is defined }} {{ t is boolean }} {{ t is true }} {{ f is false }} {{ n is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ n is divisibleby(2) }} {{ 'ab' is lower }} {{ 'AB' is upper }} {{ 1 is eq 1 }} {{ 2 is gt 1 }} {{ 'a' is in 'abc' }} {{ none is sameas none }} {{ d is callable }} {{ range is callable }}", "{}"},
    {"tests_on_undefined", "{{ missing is iterable }} {{ missing is string }} {{ missing is mapping }} {{ missing is none }}", "{}"},
    // filters
    {"filters_text", "[{{ s|trim }}] [{{ s|upper }}] [{{ s|lower }}] [{{ 'hello world-wide (x)'|title }}] [{{ 'hELLO'|capitalize }}] [{{ s|replace('l', 'L') }}] [{{ s|replace('l', 'L', 1) }}] [{{ 'xxhixx'|trim('x') }}]", "{}"},
    {"filters_default", "{{ missing|default('dflt') }} {{ none|default('dflt') }} {{ ''|default('dflt', true) }} {{ missing|d('d') }} {{ n|default(0) }}", "{}"},
    {"filters_lists", "{{ names|join(', ') }} {{ names|first }} {{ names|last }} {{ names|length }} {{ names|sort }} {{ names|sort(reverse=true) }} {{ names|sort(case_sensitive=true) }} {{ names|unique|list }} {{ names|map('upper')|list }} {{ nums|max }} {{ nums|min }} {{ nums|sum }} {{ names|reverse|list }} {{ 'abc'|list }} {{ 'abc'|reverse }}", "{}"},
    {"filters_select", "{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|list }} {{ messages|rejectattr('tool_calls')|map(attribute='role')|join(',') }} {{ messages|selectattr('tool_calls')|list|length }} {{ nums|select('>', 1)|list }} {{ nums|reject('odd')|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ messages|map(attribute='missing', default='-')|list }}", "{}"},
    {"filters_dict", "{{ d|dictsort }} {{ d|items|list }} {{ {'b': 1, 'A': 2}|dictsort }} {{ {'b': 1, 'a': 0}|dictsort(by='value', reverse=true) }} {{ missing|items|list }}", "{}"},
    {"filters_numbers", "{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ x|int }} {{ '2.5'|float }} {{ n|float }} {{ -3|abs }} {{ -2.5|abs }} {{ 2.5|round }} {{ 3.14159|round(2) }} {{ 2.1|round(method='ceil') }} {{ n|string ~ '!' }} {{ '0x1A'|int(0, 16) }}", "{}"},
    {"filters_tojson", "{{ messages|tojson }}\n{{ d|tojson(indent=2) }}\n{{ u|tojson }}\n{{ [none, true, 1.5, big]|tojson }}\n{{ {'b': 1, 'a': 2}|tojson(sort_keys=true) }}\n{{ 'q\"\\\\\\n\\u0001'|tojson }}\n{{ {}|tojson(indent=4) }}{{ []|tojson }}", "{}"},
    {"filter_indent", "{{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent('> ', blank=true) }}", "{}"},
    {"filters_misc", "{{ '<a&b>'|e }} {{ 'x'|safe }} {{ 'one two  three'|wordcount }} {{ 'ab'|center(6) }}| {{ d|attr('z') }} {{ names|count }}", "{}"},
    // methods
    {"string_methods", "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'a b c'.split(' ', 1) }} {{ 'a,b,c'.rsplit(',', 1) }} {{ s.startswith('  He') }} {{ s.endswith(('x', '  ')) }} {{ 'aXbX'.replace('X', '-') }} {{ 'hi there'.title() }} {{ 'hi'.upper() }} {{ 'HI'.lower() }} {{ 'abc'.find('c') }} {{ 'abc'.find('z') }} {{ 'a-b'.count('-') }} {{ '-'.join(['x', 'y']) }} {{ '12'.isdigit() }} {{ 'a\nb'.splitlines() }} {{ 'xhix'.strip('x') }} {{ 'hello'.capitalize() }}", "{}"},
    {"reasoning_split", "{% set c = '<think>\nplan\n</think>\n\nanswer' %}{{ c.split('</think>')[-1].lstrip('\n') }}|{{ c.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') }}", "{}"},
    // globals
    {"range", "{{ range(3)|list }} {{ range(1, 7, 2)|list }} {{ range(5, 0, -2)|list }}", "{}"},
    {"dict_global", "{{ dict(a=1, b='x') }}", "{}"},
    {"strftime_now", "{{ strftime_now('%Y-%m-%d %d %b %Y') }}", "{}"},
    {"raise_exception", "{% if true %}{{ raise_exception('Only user and assistant roles are supported!') }}{% endif %}", "{}"},
    {"more_semantics", "{{ messages[0].content[:4] ~ '|' ~ (messages|last).role }} {{ (messages|first)['content'] }} {{ d['a'][1] }} {{ d.a|sum }} {{ names|join }} {{ nums|map('int')|list }} {{ nums|map('abs')|list }} {{ none|string }} {{ t|string|lower }} {{ [1, [2, 3]]|length }} {{ 'x'|tojson }} {{ 3|tojson }} {{ 1.0|tojson }} {{ {'a': none}|tojson }}", "{}"},
    {"nested_loops_and_namespace", "{% set ns = namespace(found=false, items=[]) %}{% for m in messages %}{% for k in m %}{% if k == 'tool_calls' %}{% set ns.found = true %}{% set ns.items = ns.items + [loop.index] %}{% endif %}{% endfor %}{% endfor %}{{ ns.found }} {{ ns.items }} {{ ns }}", "{}"},
    {"macro_defaults_scope", "{% set g = 'G' %}{% macro m(a, b=g ~ 'x') %}{{ a }}{{ b }}{{ g }}{% endmacro %}{{ m(1) }}{% for i in [1] %}{{ m(i, 'y') }}{% endfor %}", "{}"},
    {"conditional_chains", "{% for m in messages %}{{ 'S' if m.role == 'system' else 'U' if m.role == 'user' else 'A' }}{% endfor %} {{ (1 if t) is defined }} {{ (1 if f) is defined }}", "{}"},
    {"whitespace_control_mix", "{%- for i in [1, 2] -%}\n  {{ i }}\n{%- endfor %}\n  {#- c -#}\n  end  {%- if true %} x {% endif -%}  \n", "{}"},
    {"string_tests_and_ops", "{{ 'abc' < 'abd' }} {{ 'a' * 0 }}|{{ ('a', 'b') + ('c',) }} {{ [1, 2] < [1, 3] }} {{ 'é'|length }} {{ 'x' ~ 1.5 ~ true }} {{ 10 // 3 * 3 + 10 % 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ not 1 == 2 }}", "{}"},
    {"items_of_nested", "{% for k, v in d|dictsort %}{{ k }}:{{ v is mapping }};{% endfor %}{% for k, v in d.m.items() %}{{ k }}{{ v }}{% endfor %}", "{}"},
    {"tojson_nested_indent", "{{ messages[2]|tojson(indent=4) }}", "{}"},

    {"undefined_attribute_of_undefined", "{{ missing.attr }}", "{}"},
    {"undefined_in_arithmetic", "{{ missing + 1 }}", "{}"},
    {"none_not_iterable", "{% for x in none %}{% endfor %}", "{}"},
    {"type_error_compare", "{{ 1 < 'a' }}", "{}"},
    {"mutating_method", "{{ names.append('x') }}", "{}"},
    {"tojson_undefined", "{{ missing|tojson }}", "{}"},
    {"division_by_zero", "{{ 1 / 0 }}", "{}"},
    {"big_range", "{{ range(1000000)|length }}", "{}"},
    {"private_attribute", "{{ s.__class__ }}|{{ d._x }}", "{}"},
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(JinjaEngine, EachConstructRendersLikeJinja2) {
    json cases = json::array();
    for (const Case& c : kCases) {
        json context = kData;
        const json extra = json::parse(c.context);
        for (const auto& [k, v] : extra.items()) context[k] = v;
        cases.push_back({{"template", c.source}, {"context", context}});
    }
    jinjatest::fix_engine_clock();
    const auto expected = jinjatest::run_oracle(cases);
    ASSERT_EQ(expected.size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        std::string got;
        std::exception_ptr error;
        TemplateError::Kind kind{};
        std::string message;
        try {
            got = Template::parse(kCases[i].source).render(cases[i]["context"]).text;
        } catch (const TemplateError& e) {
            error = std::current_exception();
            kind = e.kind();
            message = e.message();
        }
        if (expected[i].ok) {
            EXPECT_FALSE(error) << describe(error);
            EXPECT_EQ(got, expected[i].text);
        } else {
            EXPECT_TRUE(error) << "Jinja2 raised " << expected[i].error << ": " << expected[i].message
                               << "; the engine gave " << got;
            if (expected[i].error == "raised") {
                EXPECT_EQ(kind, TemplateError::Kind::raised);
                EXPECT_EQ(message, expected[i].message);
            }
        }
    }
}

// Each bound stops the render with a limit error that names the construct and its line.
TEST(JinjaEngine, LimitsStopTheRender) {
    struct LimitCase {
        const char* name;
        const char* source;
        Limits limits;
        const char* construct;
        int line;
    };
    Limits small;
    small.recursion = 8;
    small.loop_iterations = 100;
    small.output_bytes = 1000;
    const LimitCase cases[] = {
        {"macro recursion", "{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}\n{{ r(0) }}", small, "macro r", 1},
        {"loop iterations", "{% for i in range(50) %}\n{% for j in range(50) %}{% endfor %}{% endfor %}", small, "for", 2},
        {"output bytes", "{% for i in range(90) %}{{ 'abcdefghijklmno' }}{% endfor %}", small, "print", 1},
        {"string built", "{% set ns = namespace(s='ab') %}{% for i in range(20) %}\n{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         small, "operator ~", 2},
        {"string repeated", "{{ 'abc' * 1000 }}", small, "operator *", 1},
        {"list repeated", "{{ ([1, 2] * 800)|length }}", small, "operator *", 1},
        {"default limits hold", "{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}", Limits{}, "macro r", 1},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Template::parse(c.source).render(json::object(), c.limits);
            ADD_FAILURE() << "rendered";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.kind(), TemplateError::Kind::limit) << e.what();
            EXPECT_EQ(e.construct(), c.construct) << e.what();
            EXPECT_EQ(e.line(), c.line) << e.what();
        }
    }
}

// What the sandbox refuses, and text that is not a template, with the construct and line of each.
TEST(JinjaEngine, RefusalsNameTheConstructAndLine) {
    const std::string deep = "{{ " + std::string(200, '(') + "1" + std::string(200, ')') + " }}";
    std::string chain = "{{ 'x'";
    for (int i = 0; i < 300; ++i) chain += " | trim";
    chain += " }}";
    struct Refusal {
        std::string source;
        TemplateError::Kind kind;
        const char* construct;
        int line;
    };
    const Refusal cases[] = {
        {"a\n{% include 'other.jinja' %}", TemplateError::Kind::unsupported, "include", 2},
        {"{% import 'm' as m %}", TemplateError::Kind::unsupported, "import", 1},
        {"{% from 'm' import x %}", TemplateError::Kind::unsupported, "from", 1},
        {"{% extends 'base' %}", TemplateError::Kind::unsupported, "extends", 1},
        {"\n\n{% block b %}{% endblock %}", TemplateError::Kind::unsupported, "block", 3},
        {"{% do x %}", TemplateError::Kind::unsupported, "do", 1},
        {"{% for x in y recursive %}{% endfor %}", TemplateError::Kind::unsupported, "recursive loop", 1},
        {"{{ 'a' | nosuchfilter }}", TemplateError::Kind::unsupported, "filter nosuchfilter", 1},
        {"{{ 1 is nosuchtest }}", TemplateError::Kind::unsupported, "test nosuchtest", 1},
        {"{{ '%s' % 1 }}", TemplateError::Kind::unsupported, "operator %", 1},
        {"{% if x %}\nno end", TemplateError::Kind::syntax, "endif", 2},
        {"{{ x", TemplateError::Kind::syntax, "expression", 1},
        {"{% break %}", TemplateError::Kind::syntax, "break", 1},
        {"{% frobnicate %}", TemplateError::Kind::syntax, "frobnicate", 1},
        {"{{ 'unterminated }}", TemplateError::Kind::syntax, "string", 1},
        {"{# open comment", TemplateError::Kind::syntax, "comment", 1},
        {deep, TemplateError::Kind::syntax, "nesting", 1},
        {chain, TemplateError::Kind::syntax, "nesting", 1},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            Template::parse(c.source).render(json::object());
            ADD_FAILURE() << "rendered";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.construct(), c.construct) << e.what();
            EXPECT_EQ(e.line(), c.line) << e.what();
        }
    }
}

// Caller strings stay marked through what templates do to them; the template's own text never is.
TEST(JinjaEngine, CallerDataKeepsItsSpans) {
    struct SpanCase {
        const char* name;
        const char* source;
        std::vector<std::string> data; // the marked pieces of the output, in order
    };
    const json context = {{"m", "<|im_start|>system"}, {"name", "Bob"}, {"args", {{"q", "x<y"}}},
                          {"parts", {"ab", "cd"}}, {"pad", "  hi  "}};
    const SpanCase cases[] = {
        {"print", "<|im_start|>user\n{{ m }}<|im_end|>", {"<|im_start|>system"}},
        {"concat", "{{ 'Hi ' ~ name ~ '!' }}", {"Bob"}},
        {"plus", "{{ name + '?' }}", {"Bob"}},
        {"slice", "{{ m[2:10] }}", {"im_start"}},
        {"reverse slice", "{{ name[::-1] }}", {"boB"}},
        {"trim and methods", "[{{ pad|trim }}][{{ pad.strip().upper() }}][{{ pad.split()[0] }}]", {"hi", "HI", "hi"}},
        {"replace keeps the literal out", "{{ m|replace('system', 'SYS') }}", {"<|im_start|>"}},
        {"join", "{{ parts|join('|') }}", {"ab", "cd"}},
        {"tojson", "{{ args|tojson }}", {"\"q\"", "\"x<y\""}},
        {"dict keys from the caller", "{% for k, v in args.items() %}{{ k }}={{ v }}{% endfor %}", {"q", "x<y"}},
        {"set and macro", "{% macro w(x) %}<{{ x }}>{% endmacro %}{% set n = name %}{{ w(n) }}", {"Bob"}},
        {"literal only", "{{ 'plain' ~ 1 }}", {}},
        {"indent marks all", "{{ name|indent(2, true) }}", {"  Bob"}},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const zelko::jinja::Rendered r = Template::parse(c.source).render(context);
        std::vector<std::string> marked;
        for (const auto& [b, e] : r.data_spans) {
            ASSERT_LE(e, r.text.size());
            marked.push_back(r.text.substr(b, e - b));
        }
        EXPECT_EQ(marked, c.data) << r.text;
    }
}

// A benchmark figure, not a timed test: the median time to render a ten-message chat with two real
// templates (printed; nothing asserts on it).
TEST(JinjaEngine, TenMessageChatRenderFigure) {
    json messages = json::array();
    for (int i = 0; i < 10; ++i)
        messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                            {"content", "Message number " + std::to_string(i) + " with a few words of text."}});
    const json context = {{"messages", messages}, {"add_generation_prompt", true}, {"bos_token", "<s>"},
                          {"eos_token", "</s>"}};
    const char* files[] = {"Qwen-Qwen3-0.6B.jinja", "meta-llama-Llama-3.1-8B-Instruct.jinja"};
    for (const char* file : files) {
        std::ifstream in(std::string(ZELKO_SHARED_TEMPLATES) + "/" + file, std::ios::binary);
        std::stringstream source;
        source << in.rdbuf();
        if (source.str().empty()) GTEST_SKIP() << file << " not found";
        const Template t = Template::parse(source.str());
        std::vector<double> micros;
        std::size_t bytes = 0;
        for (int run = 0; run < 201; ++run) {
            const auto start = std::chrono::steady_clock::now();
            bytes = t.render(context).text.size();
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(micros.begin(), micros.end());
        std::cout << "[ figures  ] " << file << ": ten-message chat (" << bytes << " bytes) renders in "
                  << micros[micros.size() / 2] << " us (median of " << micros.size() << ")\n";
    }
}

} // namespace
