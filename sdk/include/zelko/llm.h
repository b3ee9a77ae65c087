/* zelko: text generation (LLM) records and functions. Records are an ABI shared with plug-ins, which
 * receive the caller's pointers unchanged: field order and widths are binding. */
#ifndef ZELKO_LLM_H
#define ZELKO_LLM_H

#include "zelko/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zelko_LlmCreateInput {
    const char* model_path;         /* GGUF file, required. llama_cpp: its metadata is checked before
                                       loading (layer count, epsilons, widths and heads, pooling type,
                                       duplicate vocabulary entries, normalisation tensor types); a value
                                       the libraries would abort on gives ZELKO_ERROR_INVALID_MODEL_FORMAT
                                       and an ERROR line naming the key */
    const char* mmproj_path;        /* not read for an LLM; for a VLM checked the same way (encoder
                                       widths, image and patch sides, the tensors libmtmd needs) */
    int32_t n_ctx;                  /* >= 0; 0 = the model's trained length. llama_cpp: refused with
                                       ZELKO_ERROR_CONTEXT_LENGTH (and an ERROR line) before anything is
                                       allocated when its KV cache (layers x cells x key and value widths
                                       at 16 bits) would exceed the machine's memory */
    int32_t n_threads;              /* >= 0; applied when > 0. llama_cpp: above 256 lowered to 256, with
                                       a WARN line */
    int32_t n_threads_batch;        /* >= 0; applied when > 0; the same maximum */
    int32_t n_batch;                /* >= 0; applied when > 0. llama_cpp: no limit of its own; llama.cpp
                                       lowers it to n_ctx (bounded above) */
    int32_t n_ubatch;               /* >= 0; applied when > 0; llama.cpp lowers it to n_batch */
    int32_t n_seq_max;              /* >= 0; applied when > 0; above llama.cpp's maximum number of
                                       sequences, create fails with ZELKO_ERROR_MODEL_LOAD */
    int32_t n_gpu_layers;           /* >= -1; 0 = CPU only */
    const char* chat_template_path; /* optional file (at most 4 MiB) */
    const char* chat_template;      /* optional text; wins over chat_template_path */
    const void* reserved_ptr0;
    const char* plugin_id;          /* required, e.g. "llama_cpp" */
    const char* device;             /* optional device name from zelko_get_device_list, or a list
                                       "NAME,NAME,..." (llama_cpp: "RPC[host:port]" names a whole
                                       ggml RPC server); layers are split by free memory, or by the
                                       caller's weights "NAME=3,NAME=1,..." (non-negative finite
                                       numbers, on every entry or none, not all 0, at least two
                                       entries; a server's weight is shared by its devices); bad
                                       weights give ZELKO_ERROR_INVALID_INPUT before anything loads */
} zelko_LlmCreateInput;

/* Receives generated text in order; the piece is valid only during the call. The runtime delivers whole
 * UTF-8 characters. Return true to continue, false to stop after the current token (stop_reason "user").
 * Heartbeat (llama_cpp LLM back-end): while a prompt longer than one batch is evaluated, the callback
 * also receives empty pieces "" between batches, once at least 64 prompt tokens were evaluated since the
 * last one, so a caller whose reader went away can stop within a batch or so: false on an empty piece
 * ends the call there (success, stop_reason "user", no token generated; the part of the prompt evaluated
 * so far stays cached). An empty piece adds no text. */
typedef bool (*zelko_TokenCallback)(const char* piece, void* user_data);

typedef struct zelko_SamplerConfig {
    float temperature;       /* finite, >= 0; 0 = greedy */
    float top_p;             /* [0, 1]; applies when strictly between 0 and 1 */
    int32_t top_k;           /* >= 0; applies when > 0 */
    float min_p;             /* [0, 1]; applies when > 0 */
    float repeat_penalty;    /* finite, >= 0 */
    float presence_penalty;  /* finite */
    float frequency_penalty; /* finite */
    int32_t seed;            /* < 1: a fresh random seed every call */
    /* At most one of the four constraints below may be set. A GBNF text (given, read from the file or
     * converted from the schema) is refused with ZELKO_ERROR_INVALID_INPUT and an ERROR line naming the
     * limit ("llama_cpp: GBNF grammar refused: ...") before llama.cpp parses it when it is longer than
     * 4 MiB, nests groups deeper than 128, chains rule references from root deeper than 256, has a
     * repetition count {m,n} above 1000 or with n below m, or repetitions whose largest counts (plus one
     * each) add up to more than 200000, or repeats a repetition ("x++", "(x*){2,}"); an empty text read
     * from a file is refused like a grammar without root. A generation whose grammar admits no next
     * token stops with ZELKO_ERROR_GENERATION (ZELKO_ERROR_MULTIMODAL_GENERATION for the VLM family) and
     * "llama_cpp: the grammar admits no next token". An ambiguous grammar can make llama.cpp's check of
     * the next token exponentially costly: when checking one token takes longer than 1 s, the
     * generation stops with ZELKO_ERROR_INVALID_INPUT and "llama_cpp: the grammar is too ambiguous to
     * check: one token took longer than 1000 ms" (the text delivered so far stands). */
    const char* grammar_path; /* GBNF file, at most 4 MiB */
    const char* grammar;      /* GBNF text; "" counts as not set */
    bool json_mode;           /* output is a JSON object */
    const char* json_schema;  /* output matches this JSON Schema */
} zelko_SamplerConfig;

typedef struct zelko_GenerationConfig {
    int32_t max_tokens;           /* >= 0; below 1 means 512. No limit: it bounds a loop, and nothing is
                                     allocated from it beyond 32 KiB of reserve */
    const char* const* stop;      /* stop_count strings; NULL entries invalid, empty ones ignored */
    int32_t stop_count;
    int32_t n_past;               /* >= 0; > 0 keeps only that many cached positions */
    const zelko_SamplerConfig* sampler; /* NULL = greedy without constraints */
    const char* const* image_paths;     /* VLM only */
    int32_t image_count;
    int32_t reserved_i32;
    const char* const* audio_paths;     /* VLM only */
    int32_t audio_count;
    bool reserved_flag1;
    int32_t n_keep;               /* >= 0; > 0 sets the tokens a context shift keeps (LLM only); used as
                                     at most the cached length, so no limit of its own */
} zelko_GenerationConfig;

typedef struct zelko_LlmGenerateInput {
    const char* prompt;                   /* required when token_count is 0 */
    const zelko_GenerationConfig* config; /* NULL = defaults */
    zelko_TokenCallback on_token;         /* may be NULL */
    void* user_data;
    const int32_t* tokens;                /* used instead of prompt when token_count > 0 */
    int32_t token_count;                  /* the length of the caller's own array, copied once: no
                                             limit of its own (the context's length applies as to text) */
} zelko_LlmGenerateInput;

typedef struct zelko_LlmGenerateOutput {
    char* text;                     /* heap block, zelko_free */
    int64_t time_to_first_token_us;
    int64_t prompt_time_us;
    int64_t decode_time_us;
    int64_t prompt_tokens;
    int64_t generated_tokens;
    int64_t reserved_count;
    double prompt_tokens_per_second;
    double decode_tokens_per_second;
    double decode_us_per_count;
    const char* stop_reason; /* static: "length", "stop_sequence", "eos", "context_length" or "user" */
} zelko_LlmGenerateOutput;

typedef struct zelko_LlmMessage {
    const char* role;    /* NULL = "user" */
    const char* content; /* NULL = "" */
} zelko_LlmMessage;

typedef struct zelko_LlmApplyChatTemplateInput {
    const zelko_LlmMessage* messages;
    int32_t message_count;
    const char* tools; /* NULL or "" = none; else a JSON array of tools, given to the template as `tools` */
    bool reserved_flag0;
    bool add_generation_prompt;
} zelko_LlmApplyChatTemplateInput;

typedef struct zelko_LlmApplyChatTemplateOutput {
    char* prompt; /* heap block, zelko_free; NULL on failure */
} zelko_LlmApplyChatTemplateOutput;

/* A chat as JSON, for zelko_llm_render_chat. messages_json is a JSON array of message objects as chat
 * clients send them: "role", "content" (a string or a list of typed parts), and where they apply
 * "tool_calls", "tool_call_id", "name", "reasoning_content". tools_json (NULL or "" = none) is a JSON
 * array of tools; vars_json (NULL or "" = none) a JSON object of further template variables
 * (enable_thinking, reasoning_effort, ...; it may also replace bos_token and eos_token). chat_template
 * (NULL or "" = the handle's) is template text used for this call only. */
typedef struct zelko_LlmRenderChatInput {
    const char* messages_json;
    const char* tools_json;
    const char* vars_json;
    const char* chat_template;
    bool add_generation_prompt;
} zelko_LlmRenderChatInput;

typedef struct zelko_LlmRenderChatOutput {
    char* prompt; /* heap block, zelko_free; NULL on failure */
} zelko_LlmRenderChatOutput;
/* Chat with tools: messages, tools and template variables as JSON text in OpenAI's shapes, rendered with the
 * chat template and tokenized so that no message text can produce a special token; the model's output is
 * split into content, reasoning and tool calls in the family's own format (recognised from the template).
 *
 * messages: [{"role": "system"|"user"|"assistant"|"tool", "content": "text" or [{"type": "text", "text": ...}],
 *             "tool_calls": [{"id": ..., "type": "function", "function": {"name": ..., "arguments": "JSON text"}}],
 *             "tool_call_id": ..., "name": ..., "reasoning_content": ...}, ...]
 * tools:    [{"type": "function", "function": {"name": ..., "description": ..., "parameters": JSON Schema,
 *             "strict": bool}}, ...] */

/* Kinds of chat events. */
#define ZELKO_CHAT_EVENT_CONTENT 0   /* a piece of the answer's text */
#define ZELKO_CHAT_EVENT_REASONING 1 /* a piece of the reasoning (<think> blocks, harmony's analysis channel) */
#define ZELKO_CHAT_EVENT_TOOL_CALL 2 /* one whole call: {"index": N, "id": ..., "name": ..., "arguments": "JSON text"} */

/* Receives the chat's output in order; `text` is valid only during the call. Text pieces end on whole UTF-8
 * characters; no part of a call's or a reasoning block's marker is ever delivered as content (what may still
 * turn into one is held back until it is settled). The content pieces joined are the output's content, the
 * reasoning pieces its reasoning. A token that settles no event, and each stretch of the prompt while it is
 * evaluated, gives an empty content piece, so the caller can always stop. Return false to stop after the
 * current token (stop_reason "user"). */
typedef bool (*zelko_ChatEventCallback)(int32_t kind, const char* text, void* user_data);

typedef struct zelko_LlmChatInput {
    const char* messages;           /* JSON array, required, not empty */
    const char* tools;              /* JSON array; NULL or "" = no tools */
    const char* tool_choice;        /* "none", "auto", "required" or a function's name; NULL or "" = "auto" */
    const char* template_variables; /* JSON object handed to the template (enable_thinking, reasoning_effort,
                                       ...); NULL or "" = none */
    const zelko_GenerationConfig* config; /* NULL = defaults. A grammar of the sampler settings together with
                                             tool_choice "required" or a name: ZELKO_ERROR_INVALID_INPUT; with
                                             "auto" the settings' grammar applies and calls are not enforced */
    zelko_ChatEventCallback on_event;     /* may be NULL */
    void* user_data;
    bool single_tool_call;          /* OpenAI's parallel_tool_calls false: at most one call */
} zelko_LlmChatInput;

typedef struct zelko_LlmChatOutput {
    zelko_LlmGenerateOutput generation; /* the model's raw text (special tokens written out) and the figures */
    char* content;            /* heap block, zelko_free */
    char* reasoning;          /* heap block, zelko_free; "" when none */
    char* tool_calls;         /* heap block, zelko_free: [{"id": ..., "name": ..., "arguments": "JSON text"}] */
    int32_t tool_call_count;
    const char* stop_reason;  /* static: "tool_calls" when the model called tools (unless on_event asked to
                                 stop: "user"), else generation.stop_reason */
} zelko_LlmChatOutput;

typedef struct zelko_KvCacheSaveInput { const char* path; } zelko_KvCacheSaveInput;
/* llama_cpp: before llama.cpp reads a session file, its token count, architecture-name length and KV cell
 * count are checked against the file's size and the context; a contradiction gives
 * ZELKO_ERROR_INVALID_MODEL_FORMAT and an ERROR line "llama_cpp: session file <path> refused: <why>", and
 * the cache stays as it was. A one-sequence file (n_seq_max > 1) is read whole into memory first. */
typedef struct zelko_KvCacheLoadInput { const char* path; } zelko_KvCacheLoadInput;
typedef struct zelko_KvCacheSaveOutput { uint64_t reserved_u64; } zelko_KvCacheSaveOutput;
typedef struct zelko_KvCacheLoadOutput { uint64_t reserved_u64; } zelko_KvCacheLoadOutput;

typedef struct zelko_LlmModelInfo {
    int32_t vocab_size;
    int32_t bos_token;
    int32_t add_bos;
    int32_t reserved;
} zelko_LlmModelInfo;

typedef struct zelko_LlmRuntimeStats {
    int64_t model_bytes;
    int64_t state_bytes;      /* -1 without a context */
    int64_t aux_memory_bytes; /* -1: not available */
    int64_t resident_bytes;   /* filled by the runtime */
    const char* device_label; /* owned by the back-end; valid until the next create or destroy */
} zelko_LlmRuntimeStats;

/* Text to the model's token ids, exactly as generate reads a text prompt when add_special and
 * parse_special are both set: a caller may count a prompt's tokens before generating, and then generate
 * from those tokens without the text being read twice. */
typedef struct zelko_LlmTokenizeInput {
    const char* text;   /* required; "" gives only what add_special adds */
    bool add_special;   /* add the model's beginning-of-sequence (and like) tokens as generate does */
    bool parse_special; /* read special-token texts such as "<|im_start|>" as those tokens */
} zelko_LlmTokenizeInput;

typedef struct zelko_LlmTokenizeOutput {
    int32_t* tokens; /* heap block, zelko_free; NULL when count is 0 or on failure */
    int32_t count;
} zelko_LlmTokenizeOutput;

/* All functions return a status. Every function but create and destroy answers a NULL handle with
 * ZELKO_ERROR_NOT_INITIALIZED and a stale or wrong-kind handle with ZELKO_ERROR_INVALID_INPUT; argument
 * errors give ZELKO_ERROR_INVALID_INPUT; a back-end status passes through unchanged. Calls on one handle
 * may come from any thread (the back-end serialises them).
 * Handles in use: any call on a handle made from inside a callback of a call still running on that same
 * handle (a streaming callback calling generate, reset, save/load, get_runtime_stats or destroy on its own
 * handle) returns ZELKO_ERROR_BUSY with a last-error text saying so, and changes nothing. destroy while
 * other threads are inside calls on the handle makes new calls on it fail at once (as a destroyed
 * handle) and waits for the running calls to return before freeing it; if the destroying thread is itself
 * inside a callback of some other call, it returns ZELKO_ERROR_BUSY instead of waiting (two callbacks
 * waiting on each other would never return).
 * Concurrency (llama_cpp back-end): with n_seq_max <= 1 calls on one handle run one after another. With
 * n_seq_max = N > 1, up to N generate calls run at once, each on its own sequence of the one context
 * (its own cached prompt prefix, n_past and context shift over n_ctx / N cells), decoded together; a
 * call whose prompt starts with a long stretch that another sequence holds copies it from there. A
 * further call waits, first come first served, until a sequence is free. reset, save/load_kv_cache and
 * get_runtime_stats then wait until no generation runs, and a session file holds (and a load fills) the
 * sequence of the most recent finished generate call.
 * Cache after a generate call (llama_cpp back-end): the prompt and every generated token, the one that
 * completed a stop string or after which the callback said stop included (an end-of-generation token
 * excluded); n_past may count all of them. The token that ended a call is streamed without being
 * evaluated, so the call returns without one more forward pass: it is evaluated with the next prompt
 * that goes on from it (or before a session is saved). */
ZELKO_API int zelko_llm_create(const zelko_LlmCreateInput* input, zelko_LLM** out_handle);
ZELKO_API int zelko_llm_destroy(zelko_LLM* handle);
ZELKO_API int zelko_llm_reset(zelko_LLM* handle);
ZELKO_API int zelko_llm_save_kv_cache(zelko_LLM* handle, const zelko_KvCacheSaveInput* input,
                                      zelko_KvCacheSaveOutput* output);
ZELKO_API int zelko_llm_load_kv_cache(zelko_LLM* handle, const zelko_KvCacheLoadInput* input,
                                      zelko_KvCacheLoadOutput* output);
ZELKO_API int zelko_llm_apply_chat_template(zelko_LLM* handle, const zelko_LlmApplyChatTemplateInput* input,
                                            zelko_LlmApplyChatTemplateOutput* output);
/* Renders a chat given as JSON with the chat template (the llama_cpp back-end runs it with its own Jinja
 * engine: the call's template, else the one given at create, else the model's tool_use template when
 * tools are given and the model has one, else the model's default). Returns ZELKO_SUCCESS;
 * ZELKO_ERROR_INVALID_INPUT for a NULL record, JSON that is not of the shape above, or a conversation the
 * template rejects (its raise_exception message is the last-error text); ZELKO_ERROR_NOT_INITIALIZED
 * without a model; ZELKO_ERROR_NOT_SUPPORTED when no template can format it; ZELKO_ERROR_PARAM_NOT_SUPPORTED
 * from a plug-in without this call. output->prompt is NULL on every failure. */
ZELKO_API int zelko_llm_render_chat(zelko_LLM* handle, const zelko_LlmRenderChatInput* input,
                                    zelko_LlmRenderChatOutput* output);
ZELKO_API int zelko_llm_generate(zelko_LLM* handle, const zelko_LlmGenerateInput* input,
                                 zelko_LlmGenerateOutput* output);
/* Chat with tools (see zelko_LlmChatInput). Returns ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT for JSON that is
 * not of the shapes above, an unknown tool_choice name, a strict tool whose schema the JSON Schema converter
 * refuses (a tool that is not strict then takes any JSON object, with a WARN line), a template that cannot
 * render the messages; ZELKO_ERROR_CONTEXT_LENGTH, before anything is evaluated, for a prompt that does not
 * fit the context ("llama_cpp: the prompt has N tokens, the context holds M"); the statuses of
 * zelko_llm_generate otherwise. tool_choice "required" or a name constrains the output from its start (after a
 * reasoning block the family writes first) to calls in the family's format whose arguments satisfy the tool's
 * schema; "auto" constrains a call only once the model writes the format's opening marker. Ids the model's
 * format carries are kept; others are 9 random alphanumerics (what Mistral's templates require). The output
 * record is all zero on failure; on success content, reasoning and tool_calls are set (released with
 * zelko_free, as generation.text is). A back-end without chat gives ZELKO_ERROR_PARAM_NOT_SUPPORTED. */
ZELKO_API int zelko_llm_chat(zelko_LLM* handle, const zelko_LlmChatInput* input, zelko_LlmChatOutput* output);
ZELKO_API int zelko_llm_get_model_info(zelko_LLM* handle, zelko_LlmModelInfo* output);
ZELKO_API int zelko_llm_get_runtime_stats(zelko_LLM* handle, zelko_LlmRuntimeStats* output);
/* [thread-safe] Clears output first. ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT (NULL input, text or output);
 * ZELKO_ERROR_NOT_INITIALIZED (no model); ZELKO_ERROR_TOKENIZATION (a text longer than INT32_MAX bytes, or
 * one the vocabulary cannot read); ZELKO_ERROR_NOT_SUPPORTED (a plug-in whose table has no tokenize);
 * ZELKO_ERROR_OUT_OF_MEMORY. In time proportional to the text's length; llama_cpp: with n_seq_max > 1 it
 * runs beside generations in flight, with one sequence it waits for a running call as apply_chat_template
 * does. */
ZELKO_API int zelko_llm_tokenize(zelko_LLM* handle, const zelko_LlmTokenizeInput* input,
                                 zelko_LlmTokenizeOutput* output);

ZELKO_PIN_SIZE(zelko_LlmCreateInput, 88);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, mmproj_path, 8);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_ctx, 16);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_threads, 20);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_threads_batch, 24);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_batch, 28);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_ubatch, 32);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_seq_max, 36);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, n_gpu_layers, 40);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, chat_template_path, 48);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, chat_template, 56);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, reserved_ptr0, 64);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, plugin_id, 72);
ZELKO_PIN_OFFSET(zelko_LlmCreateInput, device, 80);
ZELKO_PIN_SIZE(zelko_SamplerConfig, 64);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, top_p, 4);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, top_k, 8);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, min_p, 12);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, repeat_penalty, 16);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, presence_penalty, 20);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, frequency_penalty, 24);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, seed, 28);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, grammar_path, 32);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, grammar, 40);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, json_mode, 48);
ZELKO_PIN_OFFSET(zelko_SamplerConfig, json_schema, 56);
ZELKO_PIN_SIZE(zelko_GenerationConfig, 72);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, stop, 8);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, stop_count, 16);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, n_past, 20);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, sampler, 24);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, image_paths, 32);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, image_count, 40);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, reserved_i32, 44);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, audio_paths, 48);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, audio_count, 56);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, reserved_flag1, 60);
ZELKO_PIN_OFFSET(zelko_GenerationConfig, n_keep, 64);
ZELKO_PIN_SIZE(zelko_LlmGenerateInput, 48);
ZELKO_PIN_OFFSET(zelko_LlmGenerateInput, config, 8);
ZELKO_PIN_OFFSET(zelko_LlmGenerateInput, on_token, 16);
ZELKO_PIN_OFFSET(zelko_LlmGenerateInput, user_data, 24);
ZELKO_PIN_OFFSET(zelko_LlmGenerateInput, tokens, 32);
ZELKO_PIN_OFFSET(zelko_LlmGenerateInput, token_count, 40);
ZELKO_PIN_SIZE(zelko_LlmGenerateOutput, 88);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, time_to_first_token_us, 8);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, prompt_time_us, 16);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, decode_time_us, 24);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, prompt_tokens, 32);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, generated_tokens, 40);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, reserved_count, 48);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, prompt_tokens_per_second, 56);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, decode_tokens_per_second, 64);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, decode_us_per_count, 72);
ZELKO_PIN_OFFSET(zelko_LlmGenerateOutput, stop_reason, 80);
ZELKO_PIN_SIZE(zelko_LlmMessage, 16);
ZELKO_PIN_OFFSET(zelko_LlmMessage, content, 8);
ZELKO_PIN_SIZE(zelko_LlmRenderChatInput, 40);
ZELKO_PIN_OFFSET(zelko_LlmRenderChatInput, tools_json, 8);
ZELKO_PIN_OFFSET(zelko_LlmRenderChatInput, vars_json, 16);
ZELKO_PIN_OFFSET(zelko_LlmRenderChatInput, chat_template, 24);
ZELKO_PIN_OFFSET(zelko_LlmRenderChatInput, add_generation_prompt, 32);
ZELKO_PIN_SIZE(zelko_LlmRenderChatOutput, 8);
ZELKO_PIN_SIZE(zelko_LlmApplyChatTemplateInput, 32);
ZELKO_PIN_OFFSET(zelko_LlmApplyChatTemplateInput, message_count, 8);
ZELKO_PIN_OFFSET(zelko_LlmApplyChatTemplateInput, tools, 16);
ZELKO_PIN_OFFSET(zelko_LlmApplyChatTemplateInput, reserved_flag0, 24);
ZELKO_PIN_OFFSET(zelko_LlmApplyChatTemplateInput, add_generation_prompt, 25);
ZELKO_PIN_SIZE(zelko_LlmApplyChatTemplateOutput, 8);
ZELKO_PIN_SIZE(zelko_LlmChatInput, 64);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, tools, 8);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, tool_choice, 16);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, template_variables, 24);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, config, 32);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, on_event, 40);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, user_data, 48);
ZELKO_PIN_OFFSET(zelko_LlmChatInput, single_tool_call, 56);
ZELKO_PIN_SIZE(zelko_LlmChatOutput, 128);
ZELKO_PIN_OFFSET(zelko_LlmChatOutput, content, 88);
ZELKO_PIN_OFFSET(zelko_LlmChatOutput, reasoning, 96);
ZELKO_PIN_OFFSET(zelko_LlmChatOutput, tool_calls, 104);
ZELKO_PIN_OFFSET(zelko_LlmChatOutput, tool_call_count, 112);
ZELKO_PIN_OFFSET(zelko_LlmChatOutput, stop_reason, 120);
ZELKO_PIN_SIZE(zelko_KvCacheSaveInput, 8);
ZELKO_PIN_SIZE(zelko_KvCacheLoadInput, 8);
ZELKO_PIN_SIZE(zelko_KvCacheSaveOutput, 8);
ZELKO_PIN_SIZE(zelko_KvCacheLoadOutput, 8);
ZELKO_PIN_SIZE(zelko_LlmModelInfo, 16);
ZELKO_PIN_OFFSET(zelko_LlmModelInfo, bos_token, 4);
ZELKO_PIN_OFFSET(zelko_LlmModelInfo, add_bos, 8);
ZELKO_PIN_OFFSET(zelko_LlmModelInfo, reserved, 12);
ZELKO_PIN_SIZE(zelko_LlmTokenizeInput, 16);
ZELKO_PIN_OFFSET(zelko_LlmTokenizeInput, add_special, 8);
ZELKO_PIN_OFFSET(zelko_LlmTokenizeInput, parse_special, 9);
ZELKO_PIN_SIZE(zelko_LlmTokenizeOutput, 16);
ZELKO_PIN_OFFSET(zelko_LlmTokenizeOutput, count, 8);
ZELKO_PIN_SIZE(zelko_LlmRuntimeStats, 40);
ZELKO_PIN_OFFSET(zelko_LlmRuntimeStats, state_bytes, 8);
ZELKO_PIN_OFFSET(zelko_LlmRuntimeStats, aux_memory_bytes, 16);
ZELKO_PIN_OFFSET(zelko_LlmRuntimeStats, resident_bytes, 24);
ZELKO_PIN_OFFSET(zelko_LlmRuntimeStats, device_label, 32);

#ifdef __cplusplus
}
#endif
#endif /* ZELKO_LLM_H */
