/* zelko: common records, status codes, logging and runtime-level functions of the C interface.
 *
 * Conventions of every function:
 *  - A function that can fail returns an int status: ZELKO_SUCCESS (0) or a negative ZELKO_ERROR_* code.
 *  - Inputs are pointers to const records; results go to caller-owned records, cleared at entry.
 *  - Text is NUL-terminated UTF-8.
 *  - Heap blocks placed in output records belong to the caller and are released with zelko_free.
 *    `const char*` results (versions, messages, the last error) are never freed by the caller.
 *  - A failure may leave an explanation in the calling thread's last-error text
 *    (zelko_last_error_message); the status code is always authoritative.
 */
#ifndef ZELKO_COMMON_H
#define ZELKO_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZELKO_BUILDING_RUNTIME)
#    define ZELKO_API __declspec(dllexport)
#  else
#    define ZELKO_API __declspec(dllimport)
#  endif
#else
#  define ZELKO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#  define ZELKO_LAYOUT(cond, what) static_assert(cond, what)
extern "C" {
#else
#  define ZELKO_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

/* Record layouts are an ABI between separately built libraries: pinned for x86-64. */
#if defined(__x86_64__) || defined(_M_X64)
#  define ZELKO_PIN_SIZE(T, n) ZELKO_LAYOUT(sizeof(T) == (n), "size of " #T)
#  define ZELKO_PIN_OFFSET(T, f, n) ZELKO_LAYOUT(offsetof(T, f) == (n), "offset of " #T "." #f)
#else
#  define ZELKO_PIN_SIZE(T, n)
#  define ZELKO_PIN_OFFSET(T, f, n)
#endif

/* ---- Status codes ---------------------------------------------------------------------------- */
#define ZELKO_SUCCESS                          0
#define ZELKO_ERROR_UNKNOWN                    (-1000)
#define ZELKO_ERROR_INVALID_INPUT              (-1001)
#define ZELKO_ERROR_UNKNOWN_DEVICE             (-1002)
#define ZELKO_ERROR_OUT_OF_MEMORY              (-1003)
#define ZELKO_ERROR_FILE_NOT_FOUND             (-1004)
#define ZELKO_ERROR_NOT_INITIALIZED            (-1005)
#define ZELKO_ERROR_ALREADY_INITIALIZED        (-1006)
#define ZELKO_ERROR_CANCELLED                  (-1007)
#define ZELKO_ERROR_NOT_SUPPORTED              (-1008)
#define ZELKO_ERROR_PARAM_NOT_SUPPORTED        (-1009)
#define ZELKO_ERROR_BUSY                       (-1010)
#define ZELKO_ERROR_NETWORK                    (-1100)
#define ZELKO_ERROR_HUB_AUTH_REQUIRED          (-1101)
#define ZELKO_ERROR_HUB_MODEL_NOT_FOUND        (-1102)
#define ZELKO_ERROR_HUB_RATE_LIMITED           (-1103)
#define ZELKO_ERROR_HUB_SERVER                 (-1104)
#define ZELKO_ERROR_MANIFEST_PARSE             (-1105)
#define ZELKO_ERROR_MODEL_LOAD                 (-1200)
#define ZELKO_ERROR_INVALID_MODEL_FORMAT       (-1201)
#define ZELKO_ERROR_PLUGIN_LOAD                (-1210)
#define ZELKO_ERROR_INVALID_PLUGIN             (-1211)
#define ZELKO_ERROR_TOKENIZATION               (-1300)
#define ZELKO_ERROR_CONTEXT_LENGTH             (-1301)
#define ZELKO_ERROR_GENERATION                 (-1310)
#define ZELKO_ERROR_PROMPT_TOO_LONG            (-1311)
#define ZELKO_ERROR_IMAGE_LOAD                 (-1400)
#define ZELKO_ERROR_UNSUPPORTED_IMAGE_FORMAT   (-1401)
#define ZELKO_ERROR_AUDIO_LOAD                 (-1410)
#define ZELKO_ERROR_UNSUPPORTED_AUDIO_FORMAT   (-1411)
#define ZELKO_ERROR_MULTIMODAL_GENERATION      (-1420)
#define ZELKO_ERROR_EMBEDDING_INFERENCE        (-1500)
#define ZELKO_ERROR_EMBEDDING_OUTPUT_INVALID   (-1501)

/* ---- Logging ----------------------------------------------------------------------------------- */
typedef enum zelko_LogLevel {
    ZELKO_LOG_TRACE = 0,
    ZELKO_LOG_DEBUG = 1,
    ZELKO_LOG_INFO = 2,
    ZELKO_LOG_WARN = 3,
    ZELKO_LOG_ERROR = 4
} zelko_LogLevel;

/* Receives one complete log line (no trailing newline), valid only during the call. May be entered by
 * several threads at once; must not throw. It is never called while the runtime or the plug-in holds one
 * of its locks (lines logged under a lock are delivered after its release, on the same thread), so it may
 * call any interface function: lines logged on a thread that is already inside the sink are dropped, and
 * zelko_deinit from inside it returns ZELKO_ERROR_BUSY. A call from the sink on a model handle that its
 * thread is running a call on (a line logged during generate) returns ZELKO_ERROR_BUSY (see llm.h). */
typedef void (*zelko_LogSink)(zelko_LogLevel level, const char* line);

/* Where every log line of the runtime and its plug-ins goes: the runtime's dispatcher, which forwards to
 * the sink given to zelko_set_log (initially the built-in standard-error sink) and keeps the promises
 * above. Storing NULL silences all logging (zelko_set_log(NULL) restores the default instead); a function
 * stored here directly receives the lines itself, without those promises. */
ZELKO_API extern zelko_LogSink zelko_log;
/* Lowest level that is produced, compared as a signed int: below 0 lets everything through, above 4
 * silences everything. Initially ZELKO_LOG_TRACE. Assign it directly; there is no setter. */
ZELKO_API extern zelko_LogLevel zelko_log_level;

/* ---- Modalities and handles -------------------------------------------------------------------- */
#define ZELKO_MODALITY_LLM       1u
#define ZELKO_MODALITY_VLM       2u
#define ZELKO_MODALITY_EMBEDDING 4u

/* Opaque, generation-checked handles minted by the runtime; never dereferenced by callers. */
typedef struct zelko_LLM zelko_LLM;
typedef struct zelko_VLM zelko_VLM;
typedef struct zelko_Embedding zelko_Embedding;

/* ---- Records of the runtime-level queries ------------------------------------------------------ */
typedef struct zelko_GetDeviceListInput {
    const char* plugin_id; /* required */
} zelko_GetDeviceListInput;

typedef struct zelko_GetDeviceListOutput {
    /* Two separate heap arrays of device_count entries, each released with zelko_free. The strings they
     * point to belong to the plug-in and stay valid while it is loaded: never free them. */
    const char** device_names;
    const char** device_descriptions;
    uint32_t device_count;
} zelko_GetDeviceListOutput;

typedef struct zelko_GetDeviceMemoryInput {
    const char* plugin_id;   /* required */
    const char* device_name; /* required: one of the device_names of zelko_get_device_list, or any other
                                name the create records' device field takes for one device or machine */
} zelko_GetDeviceMemoryInput;

typedef struct zelko_GetDeviceMemoryOutput {
    uint64_t total_bytes; /* the device's memory as its back-end reports it */
    uint64_t free_bytes;  /* what is free of it now; at most total_bytes */
    uint64_t reserved[2]; /* zero; room for later figures */
} zelko_GetDeviceMemoryOutput;

typedef struct zelko_GetPluginListOutput {
    /* One heap block (pointer array followed by the packed texts), sorted by byte order; one zelko_free
     * releases it. NULL when no plug-in is registered. */
    const char** plugin_ids;
    uint32_t plugin_count;
} zelko_GetPluginListOutput;

typedef struct zelko_ResolveDeviceInput {
    const char* plugin_id;    /* required */
    const char* device_alias; /* "cpu", "gpu", "npu", "hybrid" or "auto"; NULL or empty means "auto" */
    int32_t n_gpu_layers;
} zelko_ResolveDeviceInput;

typedef struct zelko_ResolveDeviceOutput {
    char* device; /* heap copy or NULL (the back-end's default device); free with zelko_free */
    int32_t n_gpu_layers;
    char* note;   /* heap copy of an advisory note, or NULL; free with zelko_free */
} zelko_ResolveDeviceOutput;

/* Plug-in entry point types (see plugin_abi.h); used by zelko_register_plugin. */
struct zelko_PluginTable;
typedef const char* (*zelko_PluginIdFn)(void);
typedef struct zelko_PluginTable* (*zelko_PluginOpenFn)(void);

/* ---- Runtime functions ------------------------------------------------------------------------- */

/* Discovers plug-in libraries under ZELKO_PLUGIN_PATH, else the runtime library's own folder.
 * ZELKO_SUCCESS; ZELKO_ERROR_ALREADY_INITIALIZED; ZELKO_ERROR_UNKNOWN when the folder cannot be scanned
 * (the directory is then emptied, statically registered plug-ins included); ZELKO_ERROR_OUT_OF_MEMORY. */
ZELKO_API int zelko_init(void);
/* Unloads every plug-in. ZELKO_SUCCESS; ZELKO_ERROR_NOT_INITIALIZED; ZELKO_ERROR_BUSY while model handles
 * are open; ZELKO_ERROR_BUSY with a last-error text when called from inside a callback of a model call;
 * ZELKO_ERROR_OUT_OF_MEMORY; ZELKO_ERROR_UNKNOWN. */
ZELKO_API int zelko_deinit(void);
/* Static text, never freed. */
ZELKO_API const char* zelko_version(void);
/* Installs a sink (and the dispatcher in zelko_log); NULL restores the default standard-error sink, and
 * the value read from zelko_log keeps the current sink. Always ZELKO_SUCCESS. */
ZELKO_API int zelko_set_log(zelko_LogSink sink);
/* Releases a heap block that the interface handed out; NULL does nothing. */
ZELKO_API void zelko_free(void* block);
/* Fixed English message of a status code, or "Unknown error code". Static, never NULL. */
ZELKO_API const char* zelko_get_error_message(int code);
/* The calling thread's last-error text, "" when empty. Every call that fails stores the text of its own
 * failure ("llm.generate: output is NULL") or empties it, so it never explains an earlier call. When a
 * plug-in's back-end fails without a text of its own, the text is the last ERROR line it logged during
 * the call ("llm.create: llama_cpp: ..."; none while zelko_log_level is above ZELKO_LOG_ERROR). Calls that
 * succeed inside the runtime's shield empty it; zelko_resolve_device, zelko_get_plugin_version and the
 * functions that cannot fail leave it as it was when they succeed. Valid until this thread's next call
 * that stores or clears it. Never NULL, never freed by the caller. */
ZELKO_API const char* zelko_last_error_message(void);

/* Registers a plug-in linked into the application; an id already present is replaced. Works before and
 * after zelko_init. ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT (a NULL function); ZELKO_ERROR_UNKNOWN (the id
 * function returned NULL or ""); ZELKO_ERROR_OUT_OF_MEMORY. */
ZELKO_API int zelko_register_plugin(zelko_PluginIdFn id_fn, zelko_PluginOpenFn open_fn);
/* ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT; ZELKO_ERROR_OUT_OF_MEMORY; ZELKO_ERROR_UNKNOWN. */
ZELKO_API int zelko_get_plugin_list(zelko_GetPluginListOutput* out);
/* The plug-in's version text (owned by the plug-in, valid while it is loaded), or NULL. */
ZELKO_API const char* zelko_get_plugin_version(const char* plugin_id);
/* ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT; ZELKO_ERROR_INVALID_PLUGIN (not registered);
 * ZELKO_ERROR_PLUGIN_LOAD (found on disk but rejected); ZELKO_ERROR_UNKNOWN (package cannot be opened). */
ZELKO_API int zelko_get_plugin_modalities(const char* plugin_id, uint32_t* modalities);
/* Codes as zelko_get_plugin_modalities, plus any code of the plug-in. */
ZELKO_API int zelko_get_device_list(const zelko_GetDeviceListInput* in, zelko_GetDeviceListOutput* out);
/* Total and free memory of one device of zelko_get_device_list. The output is cleared first, whatever the
 * status. [thread-safe] ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT (a NULL record, plugin_id or device_name,
 * or a device the plug-in does not have: the last error names it); ZELKO_ERROR_PARAM_NOT_SUPPORTED (the
 * plug-in cannot report memory); the codes of zelko_get_plugin_modalities; any code of the plug-in. */
ZELKO_API int zelko_get_device_memory(const zelko_GetDeviceMemoryInput* in, zelko_GetDeviceMemoryOutput* out);
/* Turns a device alias into create-record values. Needs no zelko_init; never touches the last error.
 * ZELKO_SUCCESS; ZELKO_ERROR_INVALID_INPUT; ZELKO_ERROR_UNKNOWN_DEVICE. */
ZELKO_API int zelko_resolve_device(const zelko_ResolveDeviceInput* in, zelko_ResolveDeviceOutput* out);

ZELKO_PIN_SIZE(zelko_GetDeviceListInput, 8);
ZELKO_PIN_SIZE(zelko_GetDeviceListOutput, 24);
ZELKO_PIN_OFFSET(zelko_GetDeviceListOutput, device_descriptions, 8);
ZELKO_PIN_OFFSET(zelko_GetDeviceListOutput, device_count, 16);
ZELKO_PIN_SIZE(zelko_GetDeviceMemoryInput, 16);
ZELKO_PIN_OFFSET(zelko_GetDeviceMemoryInput, device_name, 8);
ZELKO_PIN_SIZE(zelko_GetDeviceMemoryOutput, 32);
ZELKO_PIN_OFFSET(zelko_GetDeviceMemoryOutput, free_bytes, 8);
ZELKO_PIN_OFFSET(zelko_GetDeviceMemoryOutput, reserved, 16);
ZELKO_PIN_SIZE(zelko_GetPluginListOutput, 16);
ZELKO_PIN_OFFSET(zelko_GetPluginListOutput, plugin_count, 8);
ZELKO_PIN_SIZE(zelko_ResolveDeviceInput, 24);
ZELKO_PIN_OFFSET(zelko_ResolveDeviceInput, device_alias, 8);
ZELKO_PIN_OFFSET(zelko_ResolveDeviceInput, n_gpu_layers, 16);
ZELKO_PIN_SIZE(zelko_ResolveDeviceOutput, 24);
ZELKO_PIN_OFFSET(zelko_ResolveDeviceOutput, n_gpu_layers, 8);
ZELKO_PIN_OFFSET(zelko_ResolveDeviceOutput, note, 16);
ZELKO_PIN_SIZE(zelko_LogLevel, 4);

#ifdef __cplusplus
}
#endif
#endif /* ZELKO_COMMON_H */
