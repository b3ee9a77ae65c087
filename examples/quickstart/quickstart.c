/* The quick-start job: lists the plug-ins and their devices, streams a completion, embeds sentences,
 * reranks documents and describes an image, all through the zelko C interface.
 *
 *   zelko_quickstart MODELS_DIR FIXTURES_DIR
 *
 * MODELS_DIR holds third-party models (stories260K.gguf is used when present); FIXTURES_DIR holds the
 * project's generated models (random weights: their outputs show the pipeline, not meaning). */
#include <llama.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelko/zelko.h"

/* Every create call in the job passes this id, so all models run through the same plug-in;
   list_plugins prints the ids that can be used here. */
static const char* kPlugin = "llama_cpp";

/* Hands the status back unchanged after reporting a failure on stderr, so callers can wrap a call
   in place. Callers that write `if (check(...))` rely on ZELKO_SUCCESS being 0. */
static int check(int status, const char* what) {
    if (status != ZELKO_SUCCESS) {
        fprintf(stderr, "%s failed: %s (%d) %s\n", what, zelko_get_error_message(status), status,
                zelko_last_error_message());
    }
    return status;
}

/* snprintf ends the result with a NUL even when it has to cut it to size - 1 characters; callers
   pass 4096-byte buffers. */
static void path_join(char* out, size_t size, const char* dir, const char* file) {
    snprintf(out, size, "%s/%s", dir, file);
}

/* Tests for read permission, not mere presence: a file that exists but cannot be read counts as
   absent, and generate_text then takes its fallback model. */
static int file_exists(const char* path) { return access(path, R_OK) == 0; }

/* Token callback shared by generate_text and describe_image. It runs while generate is still
   working, so it must return true for the output to go on. */
static bool print_piece(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout);
    /* Pieces rarely end in a newline, so without the flush a buffered stdout would hold them back
       and the text would not appear as it is generated. */
    fflush(stdout);
    return true;
}

static void print_figures(const zelko_LlmGenerateOutput* out) {
    /* The leading newline ends the line of streamed text. The time arrives in microseconds and is
       divided by 1000.0 for milliseconds: 12340 prints as 12.34 ms. */
    printf("\n  [%lld prompt tokens, %lld generated; prompt %.1f tok/s, decode %.1f tok/s, "
           "first token after %.2f ms, stop: %s]\n",
           (long long)out->prompt_tokens, (long long)out->generated_tokens, out->prompt_tokens_per_second,
           out->decode_tokens_per_second, out->time_to_first_token_us / 1000.0, out->stop_reason);
}

/* Returns 1 when the list cannot be read and also when it is empty, since the later steps need a
   plug-in to run on. */
static int list_plugins(void) {
    zelko_GetPluginListOutput plugins;
    if (check(zelko_get_plugin_list(&plugins), "zelko_get_plugin_list")) return 1;
    printf("== plug-ins (%u)\n", plugins.plugin_count);
    for (uint32_t i = 0; i < plugins.plugin_count; ++i) {
        const char* id = plugins.plugin_ids[i];
        /* Starts at 0 because the status of the next call is ignored; if that call writes nothing,
           0 is printed. */
        uint32_t modalities = 0;
        zelko_get_plugin_modalities(id, &modalities);
        printf("  %s  version %s, modalities %u\n", id, zelko_get_plugin_version(id), modalities);
        zelko_GetDeviceListInput in = {id};
        zelko_GetDeviceListOutput devices;
        if (check(zelko_get_device_list(&in, &devices), "zelko_get_device_list") == ZELKO_SUCCESS) {
            for (uint32_t d = 0; d < devices.device_count; ++d)
                printf("    device %s: %s\n", devices.device_names[d], devices.device_descriptions[d]);
        }
        /* The caller owns both arrays and frees them on each pass, before the next plug-in's list
           overwrites the pointers. The casts only drop const from the pointer type. */
        zelko_free((void*)devices.device_names);
        zelko_free((void*)devices.device_descriptions);
    }
    zelko_free((void*)plugins.plugin_ids);
    return plugins.plugin_count > 0 ? 0 : 1;
}

static int generate_text(const char* models, const char* fixtures) {
    char path[4096];
    path_join(path, sizeof path, models, "stories260K.gguf");
    /* The fallback keeps this step running without any third-party model, at the price of
       meaningless text. */
    if (!file_exists(path)) {
        path_join(path, sizeof path, fixtures, "llm-bpe.gguf");
        printf("== generation (stories260K.gguf not found; using the generated random model %s)\n", path);
    } else {
        printf("== generation with %s\n", path);
    }
    zelko_LlmCreateInput create = {0};
    create.model_path = path;
    create.plugin_id = kPlugin;
    /* The context holds prompt and output together: with 96 tokens to generate, 416 remain for the
       prompt. */
    create.n_ctx = 512;
    zelko_LLM* llm = NULL;
    if (check(zelko_llm_create(&create, &llm), "zelko_llm_create")) return 1;

    zelko_GenerationConfig config = {0};
    config.max_tokens = 96;
    zelko_LlmGenerateInput in = {0};
    in.prompt = "Once upon a time";
    in.config = &config;
    in.on_token = print_piece;
    zelko_LlmGenerateOutput out;
    /* The prompt is printed first, without a newline, so the pieces from print_piece continue it
       on the same line. */
    printf("  %s", in.prompt);
    int status = check(zelko_llm_generate(llm, &in, &out), "zelko_llm_generate");
    if (status == ZELKO_SUCCESS) print_figures(&out);
    zelko_free(out.text);
    zelko_llm_destroy(llm);
    return status != ZELKO_SUCCESS;
}

/* The embedding interface takes token ids: tokenize with the model's own vocabulary. */
static int tokenize(const struct llama_vocab* vocab, const char* text, int64_t* ids, int max) {
    llama_token tokens[512];
    /* true adds the model's special tokens around the text; false makes text that looks like a
       special token count as plain text. A negative result means the 512-token buffer was too
       small. */
    int n = llama_tokenize(vocab, text, (int32_t)strlen(text), tokens, 512, true, false);
    /* More than max ids would run into the next sentence's row, so nothing is written in that
       case. */
    if (n < 0 || n > max) return -1;
    for (int i = 0; i < n; ++i) ids[i] = tokens[i];
    return n;
}

static int embed_sentences(const char* fixtures) {
    static const char* kSentences[] = {"The cat sits on the mat.", "A cat is sitting on a mat.",
                                       "Stock markets fell sharply today."};
    enum { kRows = 3, kMaxLen = 32 };
    char path[4096];
    path_join(path, sizeof path, fixtures, "bert-bge.gguf");
    const char* vocabulary = "real WordPiece vocabulary";
    FILE* probe = fopen(path, "rb");
    if (probe) {
        fclose(probe);
    } else {
        /* Made only when the shared BERT vocabulary is beside the checkout. */
        path_join(path, sizeof path, fixtures, "bert-mean.gguf");
        vocabulary = "generated vocabulary: the shared BERT vocabulary is not present";
    }
    printf("== embeddings with %s (random weights, %s)\n", path, vocabulary);

    struct llama_model_params vocab_params = llama_model_default_params();
    /* Loads the tokenizer data without the weights, which is all this first pass needs; zelko
       loads the same file again in full below. */
    vocab_params.vocab_only = true;
    struct llama_model* vocab_model = llama_model_load_from_file(path, vocab_params);
    if (!vocab_model) {
        fprintf(stderr, "cannot load the vocabulary of %s\n", path);
        return 1;
    }
    const struct llama_vocab* vocab = llama_model_get_vocab(vocab_model);
    /* Both arrays are row-major with kMaxLen slots per sentence, so sentence 1 starts at index 32.
       Slots past a sentence's tokens stay 0 in the mask, which marks them as padding. */
    int64_t ids[kRows * kMaxLen] = {0};
    int64_t mask[kRows * kMaxLen] = {0};
    for (int r = 0; r < kRows; ++r) {
        int n = tokenize(vocab, kSentences[r], ids + r * kMaxLen, kMaxLen);
        /* A sentence that could not be tokenized keeps its row with an all-zero mask, so the rows
           after it still match their index in kSentences. */
        if (n < 0) n = 0;
        for (int i = 0; i < n; ++i) mask[r * kMaxLen + i] = 1;
        printf("  [%d] %s (%d tokens)\n", r, kSentences[r], n);
    }
    /* vocab belongs to this model and must not be used after this line; the ids were copied out
       and remain valid. */
    llama_model_free(vocab_model);

    zelko_EmbeddingCreateInput create = {0};
    create.model_path = path;
    create.plugin_id = kPlugin;
    /* Unit-length vectors are what lets the plain dot product below stand for the cosine
       similarity. */
    create.normalize = true;
    zelko_Embedding* embedding = NULL;
    if (check(zelko_embedding_create(&create, &embedding), "zelko_embedding_create")) return 1;
    zelko_EmbeddingEncodeInput in = {ids, mask, NULL, kRows, kMaxLen};
    zelko_EmbeddingEncodeOutput out;
    int status = check(zelko_embedding_encode(embedding, &in, &out), "zelko_embedding_encode");
    if (status == ZELKO_SUCCESS) {
        printf("  %d vectors of width %d; cosine similarity:\n", out.rows, out.dim);
        /* b starts at a + 1, so each pair appears once: 0-1, 0-2 and 1-2. */
        for (int a = 0; a < kRows; ++a)
            for (int b = a + 1; b < kRows; ++b) {
                double dot = 0;
                for (int k = 0; k < out.dim; ++k) dot += out.vectors[a * out.dim + k] * out.vectors[b * out.dim + k];
                printf("    [%d]·[%d] = %.4f\n", a, b, dot);
            }
    }
    zelko_free(out.vectors);
    zelko_embedding_destroy(embedding);
    return status != ZELKO_SUCCESS;
}

static int rerank_documents(const char* fixtures) {
    static const char* kDocuments[] = {"Paris is the capital of France.", "Bananas are yellow.",
                                       "France lies in western Europe.", "The ocean is deep."};
    /* Must match the number of entries in kDocuments and in the initial order below. */
    enum { kCount = 4 };
    char path[4096];
    path_join(path, sizeof path, fixtures, "rerank.gguf");
    printf("== rerank with %s (random weights)\n", path);
    zelko_EmbeddingCreateInput create = {0};
    create.model_path = path;
    create.plugin_id = kPlugin;
    zelko_Embedding* reranker = NULL;
    if (check(zelko_embedding_create(&create, &reranker), "zelko_embedding_create")) return 1;
    zelko_EmbeddingRerankInput in = {"What is the capital of France?", kDocuments, kCount};
    zelko_EmbeddingRerankOutput out;
    int status = check(zelko_embedding_rerank(reranker, &in, &out), "zelko_embedding_rerank");
    if (status == ZELKO_SUCCESS) {
        /* Sorts indices rather than scores, so that score and document stay paired. Scores 0.1,
           0.4, 0.3, 0.2 turn the order into 1, 2, 3, 0, highest first. */
        int order[kCount] = {0, 1, 2, 3};
        for (int i = 0; i < kCount; ++i)
            for (int j = i + 1; j < kCount; ++j)
                if (out.scores[order[j]] > out.scores[order[i]]) {
                    int t = order[i];
                    order[i] = order[j];
                    order[j] = t;
                }
        printf("  query: %s\n", in.query);
        for (int i = 0; i < kCount; ++i) printf("    %+.4f  %s\n", out.scores[order[i]], kDocuments[order[i]]);
    }
    zelko_free(out.scores);
    zelko_embedding_destroy(reranker);
    return status != ZELKO_SUCCESS;
}

static int describe_image(const char* fixtures) {
    char model[4096], projector[4096], image[4096];
    path_join(model, sizeof model, fixtures, "llm-bpe.gguf");
    path_join(projector, sizeof projector, fixtures, "mmproj-vision.gguf");
    path_join(image, sizeof image, fixtures, "image.png");
    printf("== image description with %s + %s (random weights)\n", model, projector);
    zelko_VlmCreateInput create = {0};
    create.model_path = model;
    create.mmproj_path = projector;
    create.plugin_id = kPlugin;
    /* The image's tokens share this context with the prompt and the output, hence more room than
       in generate_text. */
    create.n_ctx = 1024;
    zelko_VLM* vlm = NULL;
    if (check(zelko_vlm_create(&create, &vlm), "zelko_vlm_create")) return 1;

    /* config only points at this array and at the path in it, so both must outlive the generate
       call. */
    const char* images[] = {image};
    zelko_GenerationConfig config = {0};
    config.max_tokens = 24;
    config.image_paths = images;
    config.image_count = 1;
    zelko_VlmGenerateInput in = {"Describe this image:", &config, print_piece, NULL};
    zelko_VlmGenerateOutput out;
    printf("  %s [%s] ->", in.prompt, image);
    int status = check(zelko_vlm_generate(vlm, &in, &out), "zelko_vlm_generate");
    if (status == ZELKO_SUCCESS) print_figures(&out);
    zelko_free(out.text);
    zelko_vlm_destroy(vlm);
    return status != ZELKO_SUCCESS;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODELS_DIR FIXTURES_DIR\n", argv[0]);
        return 2;
    }
    zelko_log_level = ZELKO_LOG_ERROR; /* llama.cpp warns about details of the tiny generated models */
    /* embed_sentences calls llama.cpp directly, so its backend is set up here, ahead of zelko, and
       freed last. */
    llama_backend_init();
    if (check(zelko_init(), "zelko_init")) return 1;
    printf("zelko %s\n", zelko_version());
    /* Each step returns 0 or 1 and the sum is only tested for zero, so one failed step does not
       stop the others but still makes the exit code 1. */
    int failures = list_plugins();
    failures += generate_text(argv[1], argv[2]);
    failures += embed_sentences(argv[2]);
    failures += rerank_documents(argv[2]);
    failures += describe_image(argv[2]);
    /* A failure here is reported but does not change the exit code. */
    check(zelko_deinit(), "zelko_deinit");
    llama_backend_free();
    return failures ? 1 : 0;
}
