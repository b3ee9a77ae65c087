/*
 * Answers each back-end interface call by calling the matching function pointer in a plug-in's C
 * table, with the table's `self` as first argument, and hands the plug-in's status back unchanged.
 * A TablePackage comes first: its create_ methods ask the plug-in for a model table, and
 * adopt_table checks that table and wraps it in an adapter that then owns it. Some slots are
 * tested for null only, while optional trailing ones must first pass `covers`. The adapters take
 * no lock and, apart from adopt_table's cleanup, catch nothing.
 */
#include "bridge_adapters.h"

#include <cstddef>
#include <utility>

namespace zelko::bridge {

namespace {

// An optional trailing field exists only when the plug-in's struct_size reaches past its end.
template <typename Table, typename Field>
bool covers(const Table* table, std::size_t offset) noexcept {
    // The field must lie wholly inside the table: an 8-byte pointer at offset 96 needs a
    // struct_size of at least 104, so 100 is refused. In blocks built by plugin_export.h the
    // owning object pointer sits right behind the table, so a read past the end could take it for
    // a function.
    return table->struct_size >= offset + sizeof(Field);
}

// Wraps a model table that passed its size check. Should the adapter itself not fit in memory, the table
// is destroyed so the plug-in's instance does not leak.
template <typename Adapter, typename Table>
Adapter* adopt_table(Table* table, std::uint64_t minimum, const std::weak_ptr<const void>& owner) {
    if (table == nullptr || table->struct_size < minimum) return nullptr;
    try {
        // The adapter constructors and lock() do not throw, so only the allocation can fail, and
        // then no adapter exists that would destroy the table a second time. An empty or expired
        // `owner` gives an empty KeepAlive, and the adapter then keeps nothing alive.
        return new Adapter(table, owner.lock());
    } catch (...) {
        if (table->destroy != nullptr) table->destroy(table->self);
        // Rethrown instead of returning null, because null already stands for a back-end the
        // plug-in does not offer. If the std::bad_alloc reaches `shielded`, it becomes
        // ZELKO_ERROR_OUT_OF_MEMORY.
        throw;
    }
}

}  // namespace

// ---- TablePackage ---------------------------------------------------------------------------------

TablePackage::TablePackage(zelko_PluginTable* table, std::weak_ptr<const void> owner) noexcept
    : table_(table), owner_(std::move(owner)) {}

// The package holds its owner only weakly: the owner's slot holds the package, so a strong share
// here would form a cycle and neither would ever be freed. Only this destructor tests table_ for
// null; the other methods need a non-null table.
TablePackage::~TablePackage() {
    if (table_ != nullptr && table_->destroy != nullptr) table_->destroy(table_->self);
}

// The plug-in's string is passed on uncopied; a missing function and a null result both read
// "unknown".
const char* TablePackage::version() {
    if (table_->version == nullptr) return "unknown";
    const char* text = table_->version(table_->self);
    return text != nullptr ? text : "unknown";
}

// This is a stored value, not a call into the plug-in. Besides a table too short for the field, 0
// can also mean that the plug-in's own modalities() threw while its table was being filled.
std::uint32_t TablePackage::modalities() {
    if (!covers<zelko_PluginTable, std::uint32_t>(table_, offsetof(zelko_PluginTable, modalities))) return 0;
    return table_->modalities;
}

// A plug-in without this function counts as having an empty device list, which is a success.
// `output` is checked only on that path, where it is written here; otherwise it goes to the
// plug-in as it came.
int TablePackage::get_device_list(const zelko_GetDeviceListInput* input, zelko_GetDeviceListOutput* output) {
    if (table_->get_device_list != nullptr) return table_->get_device_list(table_->self, input, output);
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->device_names = nullptr;
    output->device_descriptions = nullptr;
    output->device_count = 0;
    return ZELKO_SUCCESS;
}

int TablePackage::get_device_memory(const zelko_GetDeviceMemoryInput* input, zelko_GetDeviceMemoryOutput* output) {
    using Slot = decltype(zelko_PluginTable::get_device_memory);
    // The size test has to stay first: || stops there for a short table, so the pointer beyond its
    // end is never read.
    if (!covers<zelko_PluginTable, Slot>(table_, offsetof(zelko_PluginTable, get_device_memory)) ||
        table_->get_device_memory == nullptr) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    return table_->get_device_memory(table_->self, input, output);
}

// The adapter returned here has no model loaded yet; open_backend calls its create() next and
// discards it if that fails.
LlmBackend* TablePackage::create_llm() {
    if (table_->create_llm == nullptr) return nullptr;
    return adopt_table<TableLlm>(table_->create_llm(table_->self), ZELKO_LLM_TABLE_MIN_SIZE, owner_);
}

VlmBackend* TablePackage::create_vlm() {
    if (table_->create_vlm == nullptr) return nullptr;
    return adopt_table<TableVlm>(table_->create_vlm(table_->self), ZELKO_VLM_TABLE_MIN_SIZE, owner_);
}

// A null factory and a factory that returns null give the caller the same answer, null.
EmbeddingBackend* TablePackage::create_embedding() {
    if (table_->create_embedding == nullptr) return nullptr;
    return adopt_table<TableEmbedding>(table_->create_embedding(table_->self), ZELKO_EMBEDDING_TABLE_MIN_SIZE,
                                       owner_);
}

// ---- TableLlm -------------------------------------------------------------------------------------

TableLlm::TableLlm(zelko_LlmTable* table, KeepAlive keep_alive) noexcept
    : table_(table), keep_alive_(std::move(keep_alive)) {}

// The body runs before the members are destroyed, so keep_alive_ still holds the library while the
// plug-in's destroy executes. Releasing it earlier could unload the very code that is running.
TableLlm::~TableLlm() {
    if (table_ != nullptr && table_->destroy != nullptr) table_->destroy(table_->self);
}

// Missing create, reset and generate answer ZELKO_ERROR_NOT_SUPPORTED, while most of the optional
// extras answer ZELKO_ERROR_PARAM_NOT_SUPPORTED, so callers can tell the two apart.
int TableLlm::create(const zelko_LlmCreateInput* input) {
    return table_->create ? table_->create(table_->self, input) : ZELKO_ERROR_NOT_SUPPORTED;
}

int TableLlm::reset() { return table_->reset ? table_->reset(table_->self) : ZELKO_ERROR_NOT_SUPPORTED; }

int TableLlm::save_kv_cache(const zelko_KvCacheSaveInput* input, zelko_KvCacheSaveOutput* output) {
    return table_->save_kv_cache ? table_->save_kv_cache(table_->self, input, output)
                                 : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableLlm::load_kv_cache(const zelko_KvCacheLoadInput* input, zelko_KvCacheLoadOutput* output) {
    return table_->load_kv_cache ? table_->load_kv_cache(table_->self, input, output)
                                 : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableLlm::apply_chat_template(const zelko_LlmApplyChatTemplateInput* input,
                                  zelko_LlmApplyChatTemplateOutput* output) {
    return table_->apply_chat_template ? table_->apply_chat_template(table_->self, input, output)
                                       : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableLlm::generate(const zelko_LlmGenerateInput* input, zelko_LlmGenerateOutput* output) {
    return table_->generate ? table_->generate(table_->self, input, output) : ZELKO_ERROR_NOT_SUPPORTED;
}

int TableLlm::get_model_info(zelko_LlmModelInfo* output) {
    return table_->get_model_info ? table_->get_model_info(table_->self, output) : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableLlm::get_runtime_stats(zelko_LlmRuntimeStats* output) {
    return table_->get_runtime_stats ? table_->get_runtime_stats(table_->self, output)
                                     : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableLlm::render_chat(const zelko_LlmRenderChatInput* input, zelko_LlmRenderChatOutput* output) {
    // decltype does not evaluate its operand, so naming the field there reads nothing from the
    // table. Each trailing slot is tested by itself, so a plug-in may offer render_chat without
    // chat or tokenize.
    if (!covers<zelko_LlmTable, decltype(table_->render_chat)>(table_, offsetof(zelko_LlmTable, render_chat)) ||
        table_->render_chat == nullptr) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    return table_->render_chat(table_->self, input, output);
}

int TableLlm::chat(const zelko_LlmChatInput* input, zelko_LlmChatOutput* output) {
    if (!covers<zelko_LlmTable, decltype(table_->chat)>(table_, offsetof(zelko_LlmTable, chat)) ||
        table_->chat == nullptr) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    return table_->chat(table_->self, input, output);
}

int TableLlm::tokenize(const zelko_LlmTokenizeInput* input, zelko_LlmTokenizeOutput* output) {
    if (!covers<zelko_LlmTable, decltype(table_->tokenize)>(table_, offsetof(zelko_LlmTable, tokenize)) ||
        table_->tokenize == nullptr) {
        // Unlike render_chat and chat, a missing tokenize gives ZELKO_ERROR_NOT_SUPPORTED.
        return ZELKO_ERROR_NOT_SUPPORTED;
    }
    return table_->tokenize(table_->self, input, output);
}

// ---- TableVlm -------------------------------------------------------------------------------------

TableVlm::TableVlm(zelko_VlmTable* table, KeepAlive keep_alive) noexcept
    : table_(table), keep_alive_(std::move(keep_alive)) {}

TableVlm::~TableVlm() {
    if (table_ != nullptr && table_->destroy != nullptr) table_->destroy(table_->self);
}

int TableVlm::create(const zelko_VlmCreateInput* input) {
    return table_->create ? table_->create(table_->self, input) : ZELKO_ERROR_NOT_SUPPORTED;
}

int TableVlm::reset() { return table_->reset ? table_->reset(table_->self) : ZELKO_ERROR_NOT_SUPPORTED; }

int TableVlm::apply_chat_template(const zelko_VlmApplyChatTemplateInput* input,
                                  zelko_VlmApplyChatTemplateOutput* output) {
    return table_->apply_chat_template ? table_->apply_chat_template(table_->self, input, output)
                                       : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

int TableVlm::generate(const zelko_VlmGenerateInput* input, zelko_VlmGenerateOutput* output) {
    return table_->generate ? table_->generate(table_->self, input, output) : ZELKO_ERROR_NOT_SUPPORTED;
}

// Without this function the model counts as text only: both flags are false and the call succeeds.
int TableVlm::get_capabilities(zelko_VlmCapabilities* output) {
    if (table_->get_capabilities != nullptr) return table_->get_capabilities(table_->self, output);
    if (output == nullptr) return ZELKO_ERROR_INVALID_INPUT;
    output->supports_vision = false;
    output->supports_audio = false;
    return ZELKO_SUCCESS;
}

int TableVlm::get_runtime_stats(zelko_VlmRuntimeStats* output) {
    // Here the statistics slot is a trailing field and needs the size test, whereas TableLlm and
    // TableEmbedding test theirs for null only.
    if (!covers<zelko_VlmTable, decltype(table_->get_runtime_stats)>(table_,
                                                                      offsetof(zelko_VlmTable, get_runtime_stats)) ||
        table_->get_runtime_stats == nullptr) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    return table_->get_runtime_stats(table_->self, output);
}

// ---- TableEmbedding -------------------------------------------------------------------------------

TableEmbedding::TableEmbedding(zelko_EmbeddingTable* table, KeepAlive keep_alive) noexcept
    : table_(table), keep_alive_(std::move(keep_alive)) {}

// As in the other adapters, the table goes first and the share of the plug-in after it.
TableEmbedding::~TableEmbedding() {
    if (table_ != nullptr && table_->destroy != nullptr) table_->destroy(table_->self);
}

int TableEmbedding::create(const zelko_EmbeddingCreateInput* input) {
    return table_->create ? table_->create(table_->self, input) : ZELKO_ERROR_NOT_SUPPORTED;
}

int TableEmbedding::encode(const zelko_EmbeddingEncodeInput* input, zelko_EmbeddingEncodeOutput* output) {
    return table_->encode ? table_->encode(table_->self, input, output) : ZELKO_ERROR_NOT_SUPPORTED;
}

int TableEmbedding::get_runtime_stats(zelko_EmbeddingRuntimeStats* output) {
    return table_->get_runtime_stats ? table_->get_runtime_stats(table_->self, output)
                                     : ZELKO_ERROR_PARAM_NOT_SUPPORTED;
}

// A plug-in that encodes but cannot rerank still loads; only this call is refused.
int TableEmbedding::rerank(const zelko_EmbeddingRerankInput* input, zelko_EmbeddingRerankOutput* output) {
    if (!covers<zelko_EmbeddingTable, decltype(table_->rerank)>(table_, offsetof(zelko_EmbeddingTable, rerank)) ||
        table_->rerank == nullptr) {
        return ZELKO_ERROR_PARAM_NOT_SUPPORTED;
    }
    return table_->rerank(table_->self, input, output);
}

}  // namespace zelko::bridge
