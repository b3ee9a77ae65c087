/* Streams a completion through the zelko C interface.   usage: streaming MODEL.gguf [PROMPT] */
#include <stdio.h>

#include <zelko/zelko.h>

static bool on_token(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout); /* whole UTF-8 characters only */
    fflush(stdout);
    return true; /* false would stop generation after this token */
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODEL.gguf [PROMPT]\n", argv[0]);
        return 2;
    }
    zelko_log_level = ZELKO_LOG_WARN;
    int status = zelko_init(); /* finds the plug-ins beside libzelko */
    if (status != ZELKO_SUCCESS) {
        fprintf(stderr, "zelko_init: %s\n", zelko_get_error_message(status));
        return 1;
    }

    zelko_LlmCreateInput create = {0};
    create.model_path = argv[1];
    create.plugin_id = "llama_cpp";
    create.n_ctx = 1024;
    zelko_LLM* llm = NULL;
    status = zelko_llm_create(&create, &llm);
    if (status == ZELKO_SUCCESS) {
        zelko_GenerationConfig config = {0};
        config.max_tokens = 64;
        zelko_LlmGenerateInput input = {0};
        input.prompt = argc > 2 ? argv[2] : "Once upon a time";
        input.config = &config;
        input.on_token = on_token;
        zelko_LlmGenerateOutput output;
        status = zelko_llm_generate(llm, &input, &output);
        if (status == ZELKO_SUCCESS)
            printf("\n[%lld tokens, %.1f tokens/s, stop: %s]\n", (long long)output.generated_tokens,
                   output.decode_tokens_per_second, output.stop_reason);
        zelko_free(output.text); /* the runtime cleared the record, so this is safe on failure too */
        zelko_llm_destroy(llm);
    }
    if (status != ZELKO_SUCCESS)
        fprintf(stderr, "error: %s (%d): %s\n", zelko_get_error_message(status), status, zelko_last_error_message());
    zelko_deinit();
    return status == ZELKO_SUCCESS ? 0 : 1;
}
