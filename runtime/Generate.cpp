/*
 * Runs one generation. The input is turned into prompt embeddings and the language model prefills
 * the key-value cache with them. Tokens are then sampled one at a time, each fed back through a
 * single-position forward pass. Decoded bytes are held until they form whole UTF-8 characters and
 * go to the handler as chunk events, followed by one info event with the timings. The cache
 * belongs to the context and is created on first use; the Release guard frees it on every exit.
 */
#include "runtime/Generate.h"

#include "runtime/Model.h"
#include "runtime/ModelContainer.h"
#include "runtime/Sampler.h"
#include "runtime/ThreadPool.h"
#include "runtime/Tokenizer.h"
#include "runtime/Utf8.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <set>

namespace glintra::runtime {

namespace {

// Tokens that end a turn besides the one the tokenizer files name: the checkpoints' own
// end-of-utterance marker, and two older end markers whose appearance also means the end.
constexpr const char* alwaysStopOn[] = { "<end_of_utterance>", "<|im_end|>", "<|endoftext|>" };

// Collects the stop token ids the tokenizer knows; names absent from its vocabulary are skipped,
// and the set drops duplicates.
std::set<int32_t> stopIds(const ModelContext& context)
{
    std::set<int32_t> ids;
    const Tokenizer& tokenizer = *context.tokenizer;
    auto add = [&](const std::string& token) {
        if (auto id = tokenizer.tokenId(token)) ids.insert(*id);
    };
    if (auto eos = tokenizer.eosToken()) add(*eos);
    for (const char* token : alwaysStopOn)
        add(token);
    for (const auto& token : context.configuration.extraEOSTokens)
        add(token);
    return ids;
}

} // namespace

void generate(
    LMInput input, const GenerateParameters& parameters, ModelContext& context, const GenerationHandler& handler)
{
    if (!context.model || !context.tokenizer) throw Error("generate: no model is loaded");
    const Model& model = *context.model;
    const Tokenizer& tokenizer = *context.tokenizer;
    const LanguageModel& language = model.language();
    const TextConfig& config = language.config();
    ThreadPool& pool = ThreadPool::global();

    const auto started = std::chrono::steady_clock::now();
    std::vector<int32_t> history = inputTokenIds(input);
    if (history.empty()) throw Error("generate: the prompt holds no tokens");
    const auto promptLength = static_cast<int64_t>(history.size());
    // A negative maxTokens counts as 0; without one the budget is the positions left after the
    // prompt, e.g. 8192 positions and a 1000-token prompt give 7192.
    const int64_t limit = parameters.maxTokens ? std::max(0, *parameters.maxTokens)
                                               : std::max<int64_t>(0, config.maxPositions - promptLength);
    const std::set<int32_t> stops = stopIds(context);

    // The input's preparation (image decoding and tiling) leaves free pages scattered through the
    // threads' malloc heaps; glibc keeps them resident, so the encode would run on top of them.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const std::vector<float> embeddings = model.embedInput(std::move(input), pool);
    const auto embedded = std::chrono::steady_clock::now();
    if (!context.cache) context.cache = std::make_shared<KVCache>(config);
    KVCache& cache = *context.cache;
    // Runs cache.release() however generate leaves, whether by return, a handler's stop or an
    // exception.
    struct Release {
        KVCache& cache;
        ~Release() { cache.release(); }
    } release { cache };
    cache.clear();
    // Room for the prompt plus every token the loop may add.
    cache.reserve(promptLength + limit);
    std::vector<float> logits(static_cast<size_t>(config.vocabulary));
    // logits holds one vocabulary's worth of scores, which each forward pass overwrites with those
    // for the next token.
    language.forward(embeddings.data(), promptLength, cache, logits.data(), pool);
    const auto prefilled = std::chrono::steady_clock::now();

    std::string pending; // bytes of a character whose last bytes have not come yet
    std::vector<float> embedding(static_cast<size_t>(config.hidden));
    int64_t generated = 0;
    Sampler sampler;
    while (generated < limit) {
        const int32_t token = sampler.sample(logits, parameters, history);
        // A stop token ends the turn without being recorded in history or shown.
        if (stops.count(token)) break;
        history.push_back(token);
        ++generated;
        // Markup tokens are no part of the text.
        if (!tokenizer.isAdded(token)) pending += tokenizer.bytesOf(token);
        // Only whole characters go out; the bytes of an unfinished one stay in pending until later
        // tokens complete it.
        const size_t complete = completeUtf8Prefix(pending);
        if (complete > 0) {
            GenerationEvent event { GenerationEvent::Kind::chunk,
                sanitizeUtf8(std::string_view(pending).substr(0, complete)) };
            pending.erase(0, complete);
            if (!handler(event)) return;
        }
        // The last allowed token needs no forward pass, since nothing would sample from its
        // logits.
        if (generated == limit) break;
        language.embed(std::span<const int32_t>(&token, 1), embedding.data());
        language.forward(embedding.data(), 1, cache, logits.data(), pool);
    }
    // Leftover bytes of an incomplete character are flushed once, sanitised; a handler's stop here
    // also skips the info event.
    if (!pending.empty() && !handler({ GenerationEvent::Kind::chunk, sanitizeUtf8(pending) })) return;

    const auto finished = std::chrono::steady_clock::now();
    const double prefillSeconds = std::chrono::duration<double>(prefilled - started).count();
    const double embedSeconds = std::chrono::duration<double>(embedded - started).count();
    const double decodeSeconds = std::chrono::duration<double>(finished - prefilled).count();
    handler({ GenerationEvent::Kind::info,
        "prompt " + std::to_string(promptLength) + " tokens in " + std::to_string(prefillSeconds) + " s (image encode "
            + std::to_string(embedSeconds) + " s), generated " + std::to_string(generated) + " tokens in "
            + std::to_string(decodeSeconds) + " s" });
}

} // namespace glintra::runtime
