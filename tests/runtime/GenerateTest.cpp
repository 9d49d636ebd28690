/*
 * Tests text generation on small model folders written by writeModelFolder. Greedy runs must
 * repeat and match the reference kernels, and batched prefill must equal stepwise prefill. State
 * left by one generation must not reach the next, and sampling must follow the seed. Top-p draws
 * must equal a plain sorted draw. The tests also cover stopping, image features, loading both
 * layouts, load errors and clearing the cache mid-run. A fixture writes and loads one tiny model
 * per suite into a shared ModelContainer, and model calls go through its perform.
 */
#include "runtime/Generate.h"
#include "runtime/Model.h"
#include "runtime/ModelContainer.h"
#include "runtime/Sampler.h"
#include "runtime/ThreadPool.h"
#include "runtime/Tokenizer.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

using namespace glintra::runtime;
using glintra::tools::ModelSize;
namespace fs = std::filesystem;

namespace {

fs::path scratchFolder(const std::string& name)
{
    // The process id in the name keeps test processes that run at once from sharing a folder.
    return fs::temp_directory_path() / ("glintra-gen-" + std::to_string(::getpid()) + "-" + name);
}

struct Outcome {
    std::vector<std::string> chunks;
    std::string text;
    int infos = 0;
};

// The callback's result tells generate whether to go on: info events always continue, and a
// stopAfter of n stops after n text chunks, while -1 never stops.
Outcome generateText(ModelContainer& container, const LMInput& input, GenerateParameters parameters, int stopAfter = -1)
{
    Outcome run;
    container.perform([&](ModelContext& context) {
        generate(input, parameters, context, [&](const GenerationEvent& event) {
            if (event.kind == GenerationEvent::Kind::info) {
                ++run.infos;
                return true;
            }
            run.chunks.push_back(event.text);
            run.text += event.text;
            return stopAfter < 0 || static_cast<int>(run.chunks.size()) < stopAfter;
        });
    });
    return run;
}

LMInput textInput(const Tokenizer& tokenizer, const std::string& prompt)
{
    const auto ids = tokenizer.encode("<|im_start|>User: " + prompt + "<end_of_utterance>\nAssistant:");
    LMInput input;
    input.text.tokens = Array::fromInts(ids, { 1, static_cast<int64_t>(ids.size()) });
    input.text.mask = onesLike(input.text.tokens);
    return input;
}

// Temperature 0 selects the greedy token, which the tests expect to repeat exactly; maxTokens caps
// the text chunks, and 0 gives none.
GenerateParameters greedy(int maxTokens)
{
    GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = 0.0f;
    parameters.topP = 0.95f;
    parameters.repetitionPenalty = 1.2f;
    return parameters;
}

class GenerateTest : public testing::Test {
protected:
    // The model is written and loaded once for the whole suite, so tests share the container and
    // its state between them.
    static void SetUpTestSuite()
    {
        folder = scratchFolder("tiny");
        facts = glintra::tools::writeModelFolder(folder, { ModelSize::tiny, 7 });
        container = ModelContainer::load({ folder });
    }
    static void TearDownTestSuite()
    {
        // The model is released before the folder it was loaded from is deleted.
        container.reset();
        fs::remove_all(folder);
    }
    Tokenizer& tokenizer()
    {
        // perform passes on the lambda's result, here the context's tokenizer pointer.
        return *container->perform([](ModelContext& c) { return c.tokenizer; });
    }

    static inline fs::path folder;
    static inline glintra::tools::ModelFolderFacts facts;
    static inline std::shared_ptr<ModelContainer> container;
};

} // namespace

TEST_F(GenerateTest, GreedyIsRepeatableAndEqualToThePlainPath)
{
    const LMInput input = textInput(tokenizer(), "Describe the image.");
    const Outcome first = generateText(*container, input, greedy(12));
    const Outcome second = generateText(*container, input, greedy(12));
    EXPECT_FALSE(first.text.empty());
    EXPECT_EQ(first.text, second.text);
    // A run that ends by itself reports one info event.
    EXPECT_EQ(first.infos, 1);

    // The same greedy tokens, and nearly the same logits, through the plain kernels.
    container->perform([&](ModelContext& context) {
        const LanguageModel& language = context.model->language();
        const TextConfig& config = language.config();
        std::vector<int32_t> ids = inputTokenIds(input);
        // Both caches start empty and take the same prompt embedding; each forward writes one
        // vocabulary-sized row of logits.
        KVCache fastCache(config), plainCache(config);
        std::vector<float> fast(static_cast<size_t>(config.vocabulary)), plain(fast.size());
        std::vector<float> embedded(ids.size() * static_cast<size_t>(config.hidden));
        language.embed(ids, embedded.data());
        language.forward(
            embedded.data(), static_cast<int64_t>(ids.size()), fastCache, fast.data(), ThreadPool::global());
        language.forwardReference(embedded.data(), static_cast<int64_t>(ids.size()), plainCache, plain.data());
        for (int step = 0; step < 8; ++step) {
            for (size_t i = 0; i < fast.size(); ++i)
                ASSERT_NEAR(fast[i], plain[i], 1e-3f * (1 + std::fabs(plain[i])));
            const int32_t token = Sampler::argmax(fast);
            ASSERT_EQ(token, Sampler::argmax(plain)) << "step " << step;
            // The chosen token is fed back one at a time for 8 steps, so both caches grow in step
            // and any drift would show in later logits.
            language.embed(std::span<const int32_t>(&token, 1), embedded.data());
            language.forward(embedded.data(), 1, fastCache, fast.data(), ThreadPool::global());
            language.forwardReference(embedded.data(), 1, plainCache, plain.data());
        }
    });
}

TEST_F(GenerateTest, PrefillInOnePassEqualsOneTokenAtATime)
{
    container->perform([&](ModelContext& context) {
        const LanguageModel& language = context.model->language();
        const TextConfig& config = language.config();
        // Long enough that the batched prefill goes through the BLAS path.
        const auto ids = context.tokenizer->encode("A dog runs in the park with a red ball and two children watching.");
        ASSERT_GE(ids.size(), 12u);
        std::vector<float> embedded(ids.size() * static_cast<size_t>(config.hidden));
        language.embed(ids, embedded.data());
        KVCache whole(config), stepwise(config);
        std::vector<float> a(static_cast<size_t>(config.vocabulary)), b(a.size());
        language.forward(embedded.data(), static_cast<int64_t>(ids.size()), whole, a.data(), ThreadPool::global());
        // Each step feeds the row of hidden floats at offset i times hidden into the same cache.
        for (size_t i = 0; i < ids.size(); ++i)
            language.forward(
                embedded.data() + i * static_cast<size_t>(config.hidden), 1, stepwise, b.data(), ThreadPool::global());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-3f * (1 + std::fabs(b[i])));
    });
}

TEST_F(GenerateTest, AGenerationAfterALongerOneEqualsItOnAFreshlyLoadedModel)
{
    // The model keeps its cache and activations from one generation to the next (they are made at
    // load): nothing an earlier, longer generation left in them may reach the next one.
    const LMInput shortInput = textInput(tokenizer(), "Describe the image.");
    const LMInput longInput = textInput(
        tokenizer(), "A dog runs in the park with a red ball while two children watch it closely from a bench.");
    // The expected text comes from a freshly loaded second container, before the long run touches
    // the shared one.
    const Outcome expected = generateText(*ModelContainer::load({ folder }), shortInput, greedy(12));
    // The longer prompt and 40 tokens fill more cache positions than the short run uses.
    generateText(*container, longInput, greedy(40));
    EXPECT_EQ(generateText(*container, shortInput, greedy(12)).text, expected.text);
}

TEST_F(GenerateTest, SamplingFollowsTheSeed)
{
    const LMInput input = textInput(tokenizer(), "Describe the image.");
    GenerateParameters parameters = greedy(16);
    parameters.temperature = 1.0f;
    parameters.topP = 1.0f;
    // Temperature 1 and top-p 1 make every token drawable, so only the seed decides the text.
    seed(42);
    const Outcome first = generateText(*container, input, parameters);
    seed(42);
    const Outcome again = generateText(*container, input, parameters);
    seed(43);
    const Outcome other = generateText(*container, input, parameters);
    EXPECT_EQ(first.text, again.text);
    EXPECT_NE(first.text, other.text);
}

TEST(Sampler, TopPDrawsMatchAWholeSortedDraw)
{
    // The draw orders tokens only as far as it walks; a plain draw over the whole sorted vocabulary
    // picks the same token for every top-p, temperature and uniform number, ties included.
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(5000);
    for (auto& logit : logits)
        logit = normal(random);
    // Ten equal logits test tie order: the plain draw breaks ties by the lower index.
    std::fill(logits.begin() + 100, logits.begin() + 110, 4.0f); // equal logits
    const auto plainDraw = [&](float temperature, float topP, double u) {
        // Subtracting the maximum keeps exp from overflowing; the temperature then divides each
        // shifted logit.
        const float maximum = *std::max_element(logits.begin(), logits.end());
        std::vector<double> p(logits.size());
        double total = 0;
        for (size_t i = 0; i < p.size(); ++i)
            total += p[i] = std::exp(static_cast<double>(logits[i] - maximum) / temperature);
        for (auto& value : p)
            value /= total;
        std::vector<int32_t> order(p.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return p[a] != p[b] ? p[a] > p[b] : a < b; });
        size_t kept = 0;
        double mass = 0;
        // At least one token is kept, and tokens are added until the mass reaches topP, including
        // the one that crosses it; with probabilities 0.6, 0.3 and 0.1, a topP of 0.5 keeps one
        // and 0.7 keeps two.
        while (kept < order.size() && (kept == 0 || mass < topP))
            mass += p[static_cast<size_t>(order[kept++])];
        // A topP of 1 keeps the whole vocabulary with a mass of exactly 1, so rounding in the sum
        // cannot drop tail tokens.
        if (topP >= 1.0f) kept = order.size(), mass = 1.0;
        // u is scaled to the kept mass; with mass 0.9 and u 0.77 the target 0.693 outlasts 0.6 and
        // goes negative at the next 0.3, picking the second token.
        double target = u * mass;
        for (size_t k = 0; k < kept; ++k)
            if ((target -= p[static_cast<size_t>(order[k])]) < 0) return order[k];
        // When rounding leaves the target non-negative after the last kept token (u near 1), that
        // last token is the draw.
        return order[kept - 1];
    };
    for (const float temperature : { 0.3f, 1.0f, 4.0f })
        for (const float topP : { 0.05f, 0.5f, 0.9f, 1.0f })
            for (const double u : { 0.0, 0.3, 0.77, 0.999999 }) {
                SCOPED_TRACE(testing::Message() << "T " << temperature << " top-p " << topP << " u " << u);
                EXPECT_EQ(Sampler::drawTopP(logits, temperature, topP, u), plainDraw(temperature, topP, u));
            }
}

TEST_F(GenerateTest, StopsWhenTheReaderStopsOrAtTheLimit)
{
    const LMInput input = textInput(tokenizer(), "Describe the image.");
    // The reader stops after the first chunk: exactly one chunk comes out and no info event.
    const Outcome one = generateText(*container, input, greedy(20), 1);
    EXPECT_EQ(one.chunks.size(), 1u);
    EXPECT_EQ(one.infos, 0);
    const Outcome none = generateText(*container, input, greedy(0));
    EXPECT_TRUE(none.chunks.empty());
    // The limit is only an upper bound on the chunk count.
    const Outcome three = generateText(*container, input, greedy(3));
    EXPECT_LE(three.chunks.size(), 3u);
}

TEST_F(GenerateTest, StopsAtAnEndToken)
{
    const LMInput input = textInput(tokenizer(), "Describe the image.");
    const Outcome reference = generateText(*container, input, greedy(5));
    ASSERT_FALSE(reference.chunks.empty());
    // Make the first greedy token an end token: nothing comes out.
    const auto firstId = container->perform([&](ModelContext& context) {
        const auto ids = inputTokenIds(input);
        std::vector<float> embedded(ids.size() * static_cast<size_t>(context.model->language().config().hidden));
        context.model->language().embed(ids, embedded.data());
        KVCache cache(context.model->language().config());
        std::vector<float> logits(static_cast<size_t>(context.model->language().config().vocabulary));
        context.model->language().forward(
            embedded.data(), static_cast<int64_t>(ids.size()), cache, logits.data(), ThreadPool::global());
        return Sampler::argmax(logits);
    });
    const std::string token = tokenizer().token(firstId);
    // A second container is loaded with that token's text as an extra end token, so generation
    // stops before any output.
    auto stopping = ModelContainer::load({ folder, { token } });
    const Outcome stopped = generateText(*stopping, input, greedy(5));
    EXPECT_TRUE(stopped.chunks.empty()) << stopped.text;
}

TEST_F(GenerateTest, ImageFeaturesTakeTheImageTokenPlaces)
{
    // The image prompt is built by hand, with imageSeqLen copies of the image token between the
    // wrapper tokens.
    auto ids = tokenizer().encode("<|im_start|>User:<fake_token_around_image><global-img>");
    for (int64_t i = 0; i < facts.imageSeqLen; ++i)
        ids.push_back(facts.imageTokenId);
    for (int32_t id : tokenizer().encode("<fake_token_around_image>Describe the image.<end_of_utterance>\nAssistant:"))
        ids.push_back(id);
    LMInput input;
    input.text.tokens = Array::fromInts(ids, { 1, static_cast<int64_t>(ids.size()) });
    input.text.mask = onesLike(input.text.tokens);
    const int64_t side = facts.imageSize;
    std::vector<float> pixels(static_cast<size_t>(side * side * 3));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<float>(i % 7) / 3.0f - 1.0f;
    input.image = ProcessedImage { Array::fromFloats(pixels, { 1, side, side, 3 }), std::nullopt };

    const Outcome withImage = generateText(*container, input, greedy(6));
    EXPECT_FALSE(withImage.text.empty());
    std::vector<float> dark(pixels.size(), -1.0f);
    input.image = ProcessedImage { Array::fromFloats(dark, { 1, side, side, 3 }), std::nullopt };
    EXPECT_NO_THROW(generateText(*container, input, greedy(6)));

    // With one image token removed, the token count falls one short of the image features, and
    // generation must throw.
    ids.erase(std::find(ids.begin(), ids.end(), facts.imageTokenId));
    input.text.tokens = Array::fromInts(ids, { 1, static_cast<int64_t>(ids.size()) });
    EXPECT_THROW(generateText(*container, input, greedy(6)), Error);
}

TEST(ModelContainer, LoadsBothLayoutsAndCountsParameters)
{
    for (auto size : { ModelSize::tiny, ModelSize::tinyPower }) {
        const fs::path folder = scratchFolder("layouts");
        glintra::tools::ModelFolderOptions options;
        options.size = size;
        // tinyPower is written as three shards and tiny as one file, so both weight layouts are
        // loaded.
        options.shards = size == ModelSize::tinyPower ? 3 : 1;
        glintra::tools::writeModelFolder(folder, options);
        auto container = ModelContainer::load({ folder });
        const int64_t count = container->perform([](ModelContext& c) { return c.parameterCount(); });
        // The expected count is the sum of element counts over every tensor the weights hold.
        int64_t expected = 0;
        auto weights = Weights::load(folder);
        for (const auto& name : weights->names())
            expected += weights->get(name).elementCount();
        EXPECT_EQ(count, expected);
        const auto ids
            = container->perform([](ModelContext& c) { return c.tokenizer->encode("<|im_start|>User: hi"); });
        LMInput input;
        input.text.tokens = Array::fromInts(ids);
        const Outcome run = generateText(*container, input, greedy(4));
        EXPECT_FALSE(run.text.empty());
        fs::remove_all(folder);
    }
}

TEST(ModelContainer, BadFoldersFailWithAClearText)
{
    const fs::path folder = scratchFolder("bad");
    struct Case {
        const char* label;
        std::function<void()> spoil;
        const char* expected;
    };
    // A temporary ofstream with trunc replaces the whole file with the text.
    const auto rewrite
        = [&](const char* file, const std::string& text) { std::ofstream(folder / file, std::ios::trunc) << text; };
    const Case cases[] = {
        { "missing config", [&] { fs::remove(folder / "config.json"); }, "config.json" },
        { "malformed config", [&] { rewrite("config.json", "{\"text_config\": "); }, "malformed JSON" },
        { "wrong model type", [&] { rewrite("config.json", R"({"model_type":"bert"})"); }, "unsupported model_type" },
        { "three bits", [&] { rewrite("config.json", R"({"quantization":{"bits":3,"group_size":64}})"); },
            "unsupported quantization bits" },
        { "malformed tokenizer", [&] { rewrite("tokenizer.json", "{\"model\":"); }, "tokenizer.json" },
        { "missing tokenizer", [&] { fs::remove(folder / "tokenizer.json"); }, "tokenizer.json" },
        { "truncated weights",
            [&] {
                // The index goes too, so the error must come from model.safetensors itself.
                fs::remove(folder / "model.safetensors.index.json");
                fs::resize_file(folder / "model.safetensors", fs::file_size(folder / "model.safetensors") / 2);
            },
            "model.safetensors" },
        { "missing weights",
            [&] {
                fs::remove(folder / "model.safetensors.index.json");
                fs::remove(folder / "model.safetensors");
            },
            "model.safetensors" },
    };
    for (const auto& c : cases) {
        // Each case starts from a freshly written folder, so one case's damage does not carry into
        // the next.
        fs::remove_all(folder);
        glintra::tools::writeModelFolder(folder, { ModelSize::tiny });
        c.spoil();
        try {
            ModelContainer::load({ folder });
            ADD_FAILURE() << c.label << ": loaded";
        } catch (const Error& error) {
            // Only part of the message is checked: it must contain the expected text.
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.label << ": " << error.what();
        }
    }
    fs::remove_all(folder);
    // Once the folder is gone, loading it must also throw.
    EXPECT_THROW(ModelContainer::load({ folder }), Error);
}

TEST_F(GenerateTest, ClearingTheCacheDuringAnotherGenerationChangesNothing)
{
    // Another window's engine clears the cache after its own description while this one runs.
    const LMInput input = textInput(tokenizer(), "Describe the image in one short sentence.");
    const Outcome expected = generateText(*container, input, greedy(30));
    Outcome during;
    std::atomic<bool> done { false };
    // The worker generates while the main thread keeps clearing the cache; the text must still
    // match the undisturbed run.
    std::thread worker([&] {
        during = generateText(*container, input, greedy(30));
        done = true;
    });
    // clearCache is called over and over until the worker's generation has finished.
    while (!done)
        clearCache();
    worker.join();
    EXPECT_EQ(during.text, expected.text);
}
