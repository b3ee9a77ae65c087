// The output parser: one scan per family over the whole text so far. Reading the whole text again for
// every piece keeps one definition of the syntax for streamed and whole results; outputs are bounded by
// the generation length, so the quadratic cost stays small next to decoding.
#include "tool_calls/output_parser.h"

#include <algorithm>
#include <random>
#include <utility>

#include "tool_calls/call_syntax.h"

namespace zelko::llama_plugin {
namespace {

using namespace tool_syntax;
using Kind = OutputItem::Kind;

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Collects raw text and calls in order; adjacent text of one kind joins.
class Items {
public:
    // Appends to the last item if that has the same kind, and otherwise starts a new one. Empty
    // text is dropped first, so it cannot separate two pieces of one kind.
    void text(Kind kind, std::string_view text) {
        if (text.empty()) return;
        if (!items_.empty() && items_.back().kind == kind) {
            items_.back().text.append(text);
            return;
        }
        OutputItem item;
        item.kind = kind;
        item.text = std::string(text);
        items_.push_back(std::move(item));
    }
    void calls(std::vector<ToolCall>&& calls) {
        for (ToolCall& call : calls) {
            OutputItem item;
            item.kind = Kind::kToolCall;
            item.call = std::move(call);
            items_.push_back(std::move(item));
        }
    }
    // Trims and filters only here, once neighbouring pieces are joined, so whitespace between two
    // pieces of one text survives. "\n\n" between two calls yields no item at all. The items are
    // moved out, so this is called once, at the end of a parse.
    std::vector<OutputItem> take() {
        std::vector<OutputItem> out;
        for (OutputItem& item : items_) {
            if (item.kind != Kind::kToolCall) {
                const std::size_t first = item.text.find_first_not_of(" \t\r\n");
                if (first == std::string::npos) continue;
                const std::size_t last = item.text.find_last_not_of(" \t\r\n");
                item.text = item.text.substr(first, last - first + 1);
            }
            out.push_back(std::move(item));
        }
        return out;
    }

private:
    std::vector<OutputItem> items_;
};

// The longest end of text[from..] that is a proper prefix of one of `markers`: held back while more text
// may complete the marker.
std::size_t held_back(std::string_view text, std::size_t from, const std::vector<std::string_view>& markers) {
    const std::string_view rest = text.substr(from);
    std::size_t held = 0;
    for (const std::string_view marker : markers) {
        for (std::size_t k = std::min(marker.size() - 1, rest.size()); k > held; --k) {
            if (rest.ends_with(marker.substr(0, k))) {
                held = k;
                break;
            }
        }
    }
    return held;
}

// What to do once a marker is found. This is separate from ToolFormat because two formats may
// share a marker text but read the body differently ("<tool_call>", "[TOOL_CALLS]"), and one
// format may have several markers.
enum class Opener { kReasoning, kDrop, kHermes, kQwen3Coder, kJsonList, kMistralSmall, kDeepSeekBlock, kDeepSeekCall,
                    kPythonTag, kCommandR, kToolCallToken, kFunctools };

struct Marker {
    std::string_view text;
    Opener opener;
};

struct Syntax {
    std::vector<Marker> markers;
    // Searched for only after a kReasoning marker; a closing marker that stands alone in the text
    // stays content.
    std::string_view reasoning_close = kThinkClose;
    bool json_answer = false;  // a call may be the whole answer, as bare JSON
};

Syntax syntax_of(ToolFormat format) {
    Syntax syntax;
    syntax.markers.push_back({kThinkOpen, Opener::kReasoning});
    switch (format) {
        case ToolFormat::kHermes: syntax.markers.push_back({"<tool_call>", Opener::kHermes}); break;
        case ToolFormat::kQwen3Coder: syntax.markers.push_back({"<tool_call>", Opener::kQwen3Coder}); break;
        case ToolFormat::kMistralNemo: syntax.markers.push_back({"[TOOL_CALLS]", Opener::kJsonList}); break;
        case ToolFormat::kMistralSmall: syntax.markers.push_back({"[TOOL_CALLS]", Opener::kMistralSmall}); break;
        // A call may come inside the block or with its own opening alone. read_after tells
        // read_deepseek which of the two it was.
        case ToolFormat::kDeepSeek:
            syntax.markers.push_back({tool_call_opening(format), Opener::kDeepSeekBlock});
            // The literal is split because a hex escape takes in every hex digit that follows: the
            // "ca" of "call" and the "be" of "begin" would otherwise become part of \x81.
            syntax.markers.push_back({"<\xef\xbd\x9ctool\xe2\x96\x81" "call\xe2\x96\x81" "begin\xef\xbd\x9c>",
                                      Opener::kDeepSeekCall});
            break;
        case ToolFormat::kCommandR:
            // This family has its own reasoning markers, so the "<think>" entry added above is
            // removed and the closing marker replaced.
            syntax.markers.clear();
            syntax.markers.push_back({"<|START_THINKING|>", Opener::kReasoning});
            // The response markers only wrap the answer. kDrop removes them, and the text between
            // them stays content.
            syntax.markers.push_back({"<|START_RESPONSE|>", Opener::kDrop});
            syntax.markers.push_back({"<|END_RESPONSE|>", Opener::kDrop});
            syntax.markers.push_back({"<|START_ACTION|>", Opener::kCommandR});
            syntax.reasoning_close = "<|END_THINKING|>";
            break;
        case ToolFormat::kToolCallToken: syntax.markers.push_back({"<|tool_call|>", Opener::kToolCallToken}); break;
        // The space that tool_call_opening puts before this marker is left out here. If the model
        // writes it, it counts as content and is trimmed away in Items::take.
        case ToolFormat::kFunctools: syntax.markers.push_back({"functools[", Opener::kFunctools}); break;
        case ToolFormat::kLlama3:
            syntax.markers.push_back({"<|python_tag|>", Opener::kPythonTag});
            syntax.json_answer = true;
            break;
        case ToolFormat::kGenericJson: syntax.json_answer = true; break;
        // parse_tool_output sends these two to their own parsers, so no call markers are listed
        // for them.
        case ToolFormat::kHarmony:
        case ToolFormat::kFunctionary: break;
    }
    return syntax;
}

// Picks the body reader for a marker. `pos` is the first byte after the marker, and the returned
// Body says whether the call is complete, still open or not a call.
Body read_after(Opener opener, std::string_view text, std::size_t marker_at, std::size_t pos, bool final,
                const ParameterTypes& types) {
    switch (opener) {
        case Opener::kHermes: return read_hermes(text, pos, final);
        case Opener::kQwen3Coder: return read_qwen3_coder(text, pos, final, types);
        case Opener::kJsonList: return read_json_list(text, pos, final, "");
        case Opener::kMistralSmall: return read_mistral_small(text, pos, final);
        case Opener::kDeepSeekBlock: return read_deepseek(text, pos, final, true);
        case Opener::kDeepSeekCall: return read_deepseek(text, pos, final, false);
        case Opener::kPythonTag: return read_python_tag(text, pos, final);
        case Opener::kCommandR: return read_json_list(text, pos, final, "<|END_ACTION|>");
        case Opener::kToolCallToken: return read_json_list(text, pos, final, "<|/tool_call|>");
        // The marker "functools[" includes the bracket that opens the JSON list, so reading starts
        // one byte back, on that "[".
        case Opener::kFunctools: return read_json_list(text, pos - 1, final, "");
        // parse_marked deals with these two before it gets here, as neither starts a call.
        case Opener::kReasoning:
        case Opener::kDrop: break;
    }
    (void)marker_at;
    return invalid();
}

// The families whose calls follow markers in running text.
std::vector<OutputItem> parse_marked(ToolFormat format, std::string_view text, bool final,
                                     const ParameterTypes& types) {
    const Syntax syntax = syntax_of(format);
    std::vector<std::string_view> all_markers;
    for (const Marker& marker : syntax.markers) all_markers.push_back(marker.text);
    Items items;
    std::size_t pos = 0;
    bool json_answer = syntax.json_answer;
    while (pos < text.size()) {
        // Bare JSON counts as a call only where an answer can begin: at the start of the text or
        // right after another call. Once anything else is met the flag drops, so a "{" in the
        // middle of prose stays content.
        if (json_answer) {
            std::size_t at = skip_space(text, pos);
            if (at == text.size()) break;
            if (text[at] == '{') {
                Body body = read_bare_json(text, at, final);
                // The open object is not shown as content, since it may still become a call and
                // delivered text cannot be taken back.
                if (body.state == Body::State::kIncomplete) return items.take();
                if (body.state == Body::State::kDone) {
                    items.calls(std::move(body.calls));
                    pos = body.end;
                    // Llama writes one call per turn, but several separated by ";" or lines are read too.
                    while (pos < text.size() && (text[pos] == ';' || text[pos] == ' ' || text[pos] == '\n')) ++pos;
                    continue;
                }
            }
            json_answer = false;
        }
        std::size_t found = std::string_view::npos;
        const Marker* marker = nullptr;
        for (const Marker& candidate : syntax.markers) {
            const std::size_t at = text.find(candidate.text, pos);
            // The earliest marker wins. npos is the largest size_t, so a marker that is absent
            // never passes this test.
            if (at < found) {
                found = at;
                marker = &candidate;
            }
        }
        // No marker is left, so the rest is content, less a tail that may be the start of one.
        // With `final` set nothing more can come, and the tail is delivered too.
        if (marker == nullptr) {
            const std::size_t held = final ? 0 : held_back(text, pos, all_markers);
            items.text(Kind::kContent, text.substr(pos, text.size() - pos - held));
            break;
        }
        items.text(Kind::kContent, text.substr(pos, found - pos));
        const std::size_t after = found + marker->text.size();
        if (marker->opener == Opener::kDrop) {
            pos = after;
            continue;
        }
        if (marker->opener == Opener::kReasoning) {
            const std::size_t close = text.find(syntax.reasoning_close, after);
            if (close == std::string_view::npos) {
                // The block is still open: its text can stream out already, but an ending such as
                // "</thi" waits, as it may turn into the closing marker.
                const std::size_t held = final ? 0 : held_back(text, after, {syntax.reasoning_close});
                items.text(Kind::kReasoning, text.substr(after, text.size() - after - held));
                break;
            }
            items.text(Kind::kReasoning, text.substr(after, close - after));
            pos = close + syntax.reasoning_close.size();
            continue;
        }
        Body body = read_after(marker->opener, text, found, after, final, types);
        // Everything from the marker on is left out until a later parse, over a longer text, can
        // settle it.
        if (body.state == Body::State::kIncomplete) break;
        if (body.state == Body::State::kInvalid) {
            // Only the marker itself becomes content. The scan goes on right behind it, so a
            // genuine call further along is still found.
            items.text(Kind::kContent, marker->text);
            pos = after;
            continue;
        }
        items.calls(std::move(body.calls));
        pos = body.end;
        // After a call Llama may go on with another one as bare JSON, even if the one before came
        // through the python tag.
        json_answer = format == ToolFormat::kLlama3;
    }
    return items.take();
}

// Harmony: messages of a header (up to <|message|>) and a body; a header addressed "to=functions.NAME" is a
// call, the analysis channel is reasoning, any other channel content.
std::vector<OutputItem> parse_harmony(std::string_view text, bool final) {
    constexpr std::string_view kMessage = "<|message|>";
    constexpr std::string_view kTo = "to=functions.";
    static const std::vector<std::string_view> kEnds = {"<|end|>", "<|call|>", "<|return|>", "<|start|>"};
    // A header longer than this without <|message|> is not a header.
    constexpr std::size_t kMaxHeader = 256;
    Items items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t message = text.find(kMessage, pos);
        // A missing marker gives npos, and npos - pos is also above the limit, so the one test
        // covers "absent" and "too far away".
        if (message == std::string_view::npos || message - pos > kMaxHeader) {
            // Up to 256 bytes may still be a header in the making and are held back. With more
            // than that, or at the end of the output, all that remains is content.
            if (!final && text.size() - pos <= kMaxHeader) break;
            items.text(Kind::kContent, text.substr(pos));
            break;
        }
        const std::string_view header = text.substr(pos, message - pos);
        const std::size_t body = message + kMessage.size();
        std::size_t end = text.size();
        std::size_t next = text.size();
        // The body ends at the nearest of these markers. `end` is where the body stops and `next`
        // is where scanning resumes, behind the marker.
        for (const std::string_view marker : kEnds) {
            const std::size_t at = text.find(marker, body);
            if (at < end) {
                end = at;
                next = at + marker.size();
            }
        }
        // A marker that was found starts before the end of the text, so equality means none has
        // been written yet.
        const bool open = end == text.size();
        if (const std::size_t to = header.find(kTo); to != std::string_view::npos) {
            std::size_t name_end = to + kTo.size();
            while (name_end < header.size() && header[name_end] != ' ' && header[name_end] != '<') ++name_end;
            // The name runs to the first space or "<": "to=functions.get_weather
            // <|constrain|>json" gives "get_weather".
            const std::string_view name = header.substr(to + kTo.size(), name_end - to - kTo.size());
            // A call is not read before its end marker arrives, because text after the arguments
            // could still make it invalid.
            if (open && !final) break;
            // The text is cut at `end` with its start kept, so offsets still match the full text.
            // It is read as final because the body cannot grow any more.
            Body call = read_arguments(text.substr(0, end), body, true, name);
            // The arguments must fill the whole body apart from whitespace. Otherwise the body,
            // without its header, is delivered as content.
            if (call.state == Body::State::kDone && !name.empty() && skip_space(text.substr(0, end), call.end) == end) {
                items.calls(std::move(call.calls));
            } else {
                items.text(Kind::kContent, text.substr(body, end - body));
            }
        } else {
            const Kind kind = header.find("analysis") != std::string_view::npos ? Kind::kReasoning : Kind::kContent;
            // Only an open body can end in half a marker; a closed one is delivered in full.
            const std::size_t held = open && !final ? held_back(text, body, kEnds) : 0;
            items.text(kind, text.substr(body, end - body - held));
        }
        pos = next;
        // <|end|> is followed by the next message's <|start|>, whose role the header then repeats.
        if (text.substr(pos).starts_with("<|start|>")) pos += 9;
    }
    return items.take();
}

// Functionary v3.2: ">>>RECIPIENT\n" then the recipient's text; "all" is the user.
std::vector<OutputItem> parse_functionary(std::string_view text, bool final) {
    constexpr std::string_view kTurn = ">>>";
    Items items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Text outside a turn is content up to the next ">>>". A single ">" or ">>" at the end is
        // held back, as it may grow into one.
        if (!text.substr(pos).starts_with(kTurn)) {
            const std::size_t next = text.find(kTurn, pos);
            const std::size_t end = next == std::string_view::npos ? text.size() : next;
            const std::size_t held = next == std::string_view::npos && !final ? held_back(text, pos, {kTurn}) : 0;
            items.text(Kind::kContent, text.substr(pos, end - pos - held));
            pos = end;
            continue;
        }
        const std::size_t name_start = pos + kTurn.size();
        const std::size_t line = text.find('\n', name_start);
        // Without the line break the recipient may be incomplete: ">>>al" could still become "all"
        // or a tool's name.
        if (line == std::string_view::npos) {
            if (!final) break;
            items.text(Kind::kContent, text.substr(pos));
            break;
        }
        const std::string_view name = text.substr(name_start, line - name_start);
        if (name == "all") {
            const std::size_t next = text.find(kTurn, line + 1);
            const std::size_t end = next == std::string_view::npos ? text.size() : next;
            const std::size_t held = next == std::string_view::npos && !final ? held_back(text, line + 1, {kTurn}) : 0;
            items.text(Kind::kContent, text.substr(line + 1, end - line - 1 - held));
            pos = end;
            continue;
        }
        Body call = read_arguments(text, line + 1, final, name);
        if (call.state == Body::State::kIncomplete) break;
        // A failed call loses nothing: its recipient line becomes content here, and the text below
        // it follows as content on the next turn of the loop.
        if (call.state == Body::State::kInvalid || name.empty()) {
            items.text(Kind::kContent, text.substr(pos, line + 1 - pos));
            pos = line + 1;
            continue;
        }
        items.calls(std::move(call.calls));
        // Skipping the whitespace puts `pos` on the next ">>>" if several calls follow one
        // another.
        pos = skip_space(text, call.end);
    }
    return items.take();
}

// How many leading bytes of `text` end on a whole UTF-8 character.
std::size_t whole_characters(std::string_view text) {
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == end) return end;
    const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? end - 1 - back : end;
}

}  // namespace

// Only the marker families use `types`; the arguments of the other two are read as JSON.
std::vector<OutputItem> parse_tool_output(ToolFormat format, std::string_view text, bool final,
                                          const ParameterTypes& types) {
    if (format == ToolFormat::kHarmony) return parse_harmony(text, final);
    if (format == ToolFormat::kFunctionary) return parse_functionary(text, final);
    return parse_marked(format, text, final, types);
}

std::string random_call_id(std::size_t length) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One engine per thread, seeded on first use, so concurrent parsers need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the terminating zero: 62 characters give a size
    // of 63 and a last index of 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string id(length, 'a');
    for (char& c : id) c = kAlphabet[pick(engine)];
    return id;
}

// The prefix becomes the start of the text, so output that begins inside a "<think>" block opened
// by the prompt is read as reasoning. Nothing is parsed until the first feed or finish.
ToolOutputParser::ToolOutputParser(ToolFormat format, std::string prefix, ParameterTypes types, std::size_t id_length)
    : format_(format), text_(std::move(prefix)), types_(std::move(types)),
      id_length_(id_length) {}

// Adds to `events` without clearing it, so the caller empties it between pieces if it wants only
// the new ones.
void ToolOutputParser::feed(std::string_view piece, std::vector<OutputItem>& events) {
    text_.append(piece);
    emit(false, events);
}

// Parses once more with `final` set. Feeding must stop after this: the last text item now counts
// as delivered whole, so text that extends it would be skipped.
void ToolOutputParser::finish(std::vector<OutputItem>& events) { emit(true, events); }

// Turns a full parse into events by skipping what went out before. This depends on the parsers
// keeping earlier items unchanged as the text grows, since the two counters are positions in a
// list that is rebuilt each time.
void ToolOutputParser::emit(bool final, std::vector<OutputItem>& events) {
    std::vector<OutputItem> items = parse_tool_output(format_, text_, final, types_);
    for (std::size_t i = emitted_items_; i < items.size(); ++i) {
        OutputItem& item = items[i];
        const bool last = i + 1 == items.size();
        if (item.kind == Kind::kToolCall) {
            // Every parse builds the call afresh without an id. It is passed here only once, so
            // the id drawn now is the one that is kept.
            if (item.call.id.empty()) item.call.id = random_call_id(id_length_);
            calls_.push_back(item.call);
            events.push_back(std::move(item));
            emitted_items_ = i + 1;
            emitted_bytes_ = 0;
            continue;
        }
        // Only the last item can still grow, so only there may a character be cut in half and have
        // to wait.
        const std::size_t ready = last && !final ? whole_characters(item.text) : item.text.size();
        // With "Hello" delivered and the item now "Hello world", ready is 11 and emitted_bytes_ 5,
        // so the delta is " world". Trailing whitespace that was trimmed earlier comes out this
        // way too, once text follows it.
        if (ready > emitted_bytes_) {
            OutputItem delta;
            delta.kind = item.kind;
            delta.text = item.text.substr(emitted_bytes_, ready - emitted_bytes_);
            (item.kind == Kind::kContent ? content_ : reasoning_).append(delta.text);
            events.push_back(std::move(delta));
            emitted_bytes_ = ready;
        }
        // The item stays open: emitted_items_ still points at it and emitted_bytes_ remembers how
        // far it was delivered.
        if (last && !final) break;
        emitted_items_ = i + 1;
        emitted_bytes_ = 0;
    }
}

}  // namespace zelko::llama_plugin
