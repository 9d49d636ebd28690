/*
 * Tests the runtime Tokenizer against a hand-made byte-level BPE definition and against folders
 * written by writeModelFolder. handMadeTokenizer builds the JSON that Tokenizer::fromJson parses,
 * with merges spelled either as "left right" strings or as pairs, and both spellings must give the
 * same ids. Encoding is checked for merges, added tokens, digit splitting and a regex Split
 * pre-tokenizer. Decoding is checked for round trips, both keeping and skipping added tokens.
 * Malformed definitions must fail with messages naming the problem and the source, and a last test
 * covers the streaming UTF-8 helpers.
 */
#include "runtime/Tokenizer.h"
#include "runtime/Array.h"
#include "runtime/Utf8.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace glintra::runtime;
namespace fs = std::filesystem;

namespace {

// A hand-made byte-level tokenizer: ids 0…255 are the byte symbols in byte order, then a few
// merges with known results, then added tokens.
nlohmann::json handMadeTokenizer(bool mergesAsPairs)
{
    // Each byte maps to its byte-level symbol with an id equal to the byte value, which is what
    // lets byteId give the id of an unmerged byte.
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b)
        vocab[byteLevelSymbol(static_cast<uint8_t>(b))] = b;
    // Merge ids follow list order from 256: he 256, ll 257, hell 258, Ġw 259, hello 260, ĊĊ 261,
    // Ġwo 262. The expected ids below show Ġ and Ċ standing for space and newline. Later merges
    // build on earlier results, so he + ll needs both 256 and 257.
    const std::vector<std::pair<std::string, std::string>> merges
        = { { "h", "e" }, { "l", "l" }, { "he", "ll" }, { "Ġ", "w" }, { "hell", "o" }, { "Ċ", "Ċ" }, { "Ġw", "o" } };
    nlohmann::json mergeList = nlohmann::json::array();
    int id = 256;
    for (const auto& [left, right] : merges) {
        // Every merge result enters the vocab under the next id.
        vocab[left + right] = id++;
        if (mergesAsPairs)
            mergeList.push_back({ left, right });
        else
            mergeList.push_back(left + " " + right);
    }
    // Two special and one non-special added token, at ids 300 to 302, above the merges.
    nlohmann::json added = nlohmann::json::array();
    auto addToken = [&](int tokenId, const char* content, bool special) {
        added.push_back({ { "id", tokenId }, { "content", content }, { "single_word", false }, { "lstrip", false },
            { "rstrip", false }, { "normalized", false }, { "special", special } });
    };
    addToken(300, "<image>", true);
    addToken(301, "<end_of_utterance>", true);
    addToken(302, "<row_1_col_1>", false);
    // Digits with individual_digits splits each digit off before ByteLevel applies its regex
    // split; no normalizer is set.
    return { { "added_tokens", added }, { "normalizer", nullptr },
        { "pre_tokenizer",
            { { "type", "Sequence" },
                { "pretokenizers",
                    { { { "type", "Digits" }, { "individual_digits", true } },
                        { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "use_regex", true } } } } } },
        { "decoder", { { "type", "ByteLevel" } } },
        { "model", { { "type", "BPE" }, { "vocab", vocab }, { "merges", mergeList } } } };
}

// Goes through unsigned char so bytes above 127 keep ids 128 to 255 instead of turning negative.
int32_t byteId(char c) { return static_cast<unsigned char>(c); }

} // namespace

TEST(Tokenizer, EncodesWithMergesAddedTokensAndDigits)
{
    // Every case must give the same ids whether the merges are stored as strings or as pairs.
    for (bool pairs : { false, true }) {
        auto tokenizer = Tokenizer::fromJson(handMadeTokenizer(pairs).dump(), "tokenizer.json");
        struct Case {
            std::string text;
            std::vector<int32_t> ids;
        };
        // "hello" merges h e to 256, l l to 257, 256 257 to 258, then 258 o to 260. In "hello
        // world" the space joins w and o as Ġwo (262), and r, l, d stay bytes. Added tokens are
        // cut out before merging, the non-special <row_1_col_1> included. The partial "<imag"
        // stays as plain bytes.
        const Case cases[] = {
            { "hello", { 260 } },
            { "hello world", { 260, 262, byteId('r'), byteId('l'), byteId('d') } },
            { "hello<image><image>\n\n<image>", { 260, 300, 300, 261, 300 } },
            { "\n\nhi", { 10, 10, byteId('h'), byteId('i') } }, // the last space stays with the word after
            { "<row_1_col_1>he", { 302, 256 } },
            { "a 12", { byteId('a'), byteId(' '), byteId('1'), byteId('2') } },
            { "<imag", { byteId('<'), byteId('i'), byteId('m'), byteId('a'), byteId('g') } },
            { "", {} },
        };
        for (const auto& c : cases)
            EXPECT_EQ(tokenizer->encode(c.text), c.ids) << c.text;
    }
}

TEST(Tokenizer, FollowsASplitPreTokenizer)
{
    // Swaps in a regex Split that isolates each "o", followed by ByteLevel without its own regex.
    auto definition = handMadeTokenizer(false);
    definition["pre_tokenizer"] = nlohmann::json::parse(R"({"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"o"},"behavior":"Isolated","invert":false},
        {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})");
    auto tokenizer = Tokenizer::fromJson(definition.dump(), "tokenizer.json");
    // "hello" splits into "hell" and "o"; the merges reach hell (258) but cannot join it with the
    // separate "o" into hello (260).
    EXPECT_EQ(tokenizer->encode("hello"), (std::vector<int32_t> { 258, byteId('o') }));
    // The test expects the Removed behavior to be refused when the definition is parsed.
    definition["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed";
    EXPECT_THROW(Tokenizer::fromJson(definition.dump(), "tokenizer.json"), Error);
}

TEST(Tokenizer, DecodesBytesAndSpecialTokensBack)
{
    auto tokenizer = Tokenizer::fromJson(handMadeTokenizer(false).dump(), "tokenizer.json");
    // The round trips cover non-ASCII letters, a multi-byte symbol, digits, tabs, newlines and
    // added tokens, which decode back to their literal text.
    for (const std::string text :
        { "hello world<end_of_utterance>", "héllo ☃ 42\n\n<image>", "tab\there", "<row_1_col_1>" })
        EXPECT_EQ(tokenizer->decode(tokenizer->encode(text)), text);
    EXPECT_EQ(tokenizer->tokenId("<image>"), 300);
    EXPECT_EQ(tokenizer->token(260), "hello");
    // bytesOf gives raw bytes rather than byte-level symbols, so the ĊĊ merge comes back as two
    // newlines.
    EXPECT_EQ(tokenizer->bytesOf(261), "\n\n");
    EXPECT_FALSE(tokenizer->tokenId("<nope>").has_value());
}

TEST(Tokenizer, GeneratedTextLeavesOutAddedTokens)
{
    auto tokenizer = Tokenizer::fromJson(handMadeTokenizer(false).dump(), "tokenizer.json");
    const auto ids = tokenizer->encode("hello<image> world<row_1_col_1>42<end_of_utterance>");
    // AddedTokens::skip drops special and non-special added tokens alike, leaving only the
    // ordinary text.
    EXPECT_EQ(tokenizer->decode(ids, Tokenizer::AddedTokens::skip), "hello world42");
    EXPECT_EQ(tokenizer->decode(ids), "hello<image> world<row_1_col_1>42<end_of_utterance>");
    EXPECT_TRUE(tokenizer->isAdded(302));
    EXPECT_FALSE(tokenizer->isAdded(260));
    // Ids below zero or past the vocabulary report false rather than throwing.
    EXPECT_FALSE(tokenizer->isAdded(-1));
    EXPECT_FALSE(tokenizer->isAdded(100000));
}

TEST(Tokenizer, MalformedDefinitionsFailWithTheirProblem)
{
    // Each case breaks one part of a definition. The message must name the problem and also the
    // source name passed to fromJson. Both -4 and the very large id count as out of range.
    const std::pair<std::string, const char*> cases[] = {
        { "{", "malformed JSON" },
        { "[]", "not a JSON object" },
        { R"({"model":{"type":"Unigram","vocab":{}}})", "unsupported tokenizer model" },
        { R"({"model":{"type":"BPE"}})", "model.vocab" },
        { R"({"model":{"type":"BPE","vocab":{"a":"x"}},"decoder":{"type":"ByteLevel"}})", "no integer id" },
        { R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["ab"]},"decoder":{"type":"ByteLevel"}})", "no space" },
        { R"({"model":{"type":"BPE","vocab":{"a":0}},"added_tokens":[{"id":"x"}],"decoder":{"type":"ByteLevel"}})",
            "malformed added token" },
        { R"({"model":{"type":"BPE","vocab":{"a":-4}},"decoder":{"type":"ByteLevel"}})", "out of range" },
        { R"({"model":{"type":"BPE","vocab":{}},"pre_tokenizer":{"type":"Metaspace"},"decoder":{"type":"ByteLevel"}})",
            "unsupported pre_tokenizer" },
        { R"({"model":{"type":["a b"]}})", "unexpected value" },
        { R"({"model":{"type":"BPE","vocab":{"a":0,"b":111103332}},"decoder":{"type":"ByteLevel"}})", "out of range" },
    };
    for (const auto& [text, expected] : cases) {
        try {
            Tokenizer::fromJson(text, "tokenizer.json");
            // Reached only when fromJson threw nothing.
            ADD_FAILURE() << "no error for " << text;
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << text << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("tokenizer.json"), std::string::npos) << error.what();
        }
    }
    // Loading from a folder that does not exist throws as well.
    EXPECT_THROW(Tokenizer(fs::path("/nonexistent-folder")), Error);
}

TEST(Tokenizer, CheckpointSpecialTokensRoundTrip)
{
    // One folder name per process, reused for both sizes. It is removed at the end of each pass,
    // so the second write starts from an empty place.
    const fs::path folder = fs::temp_directory_path() / ("glintra-tok-" + std::to_string(::getpid()));
    for (auto size : { glintra::tools::ModelSize::tiny, glintra::tools::ModelSize::tinyPower }) {
        // facts holds the ids the writer gave to special tokens, which the loaded tokenizer must
        // agree with.
        const auto facts = glintra::tools::writeModelFolder(folder, { size });
        Tokenizer tokenizer(folder);
        EXPECT_EQ(tokenizer.eosToken(), "<end_of_utterance>");
        EXPECT_EQ(tokenizer.tokenId("<end_of_utterance>"), facts.endOfUtteranceId);
        EXPECT_EQ(tokenizer.tokenId("<image>"), facts.imageTokenId);
        // A full chat prompt mixing added tokens with plain text must decode back unchanged.
        const std::string prompt = "<|im_start|>User:<fake_token_around_image><global-img><image><image>"
                                   "<fake_token_around_image>Describe the image.<end_of_utterance>\nAssistant:";
        const auto ids = tokenizer.encode(prompt);
        EXPECT_EQ(tokenizer.decode(ids), prompt);
        EXPECT_EQ(ids.front(), 1); // <|im_start|>, and nothing put before it
        const auto grid = tokenizer.encode("<row_1_col_1>");
        const auto global = tokenizer.encode("<global-img>");
        // Only the tiny tokenizer has <row_1_col_1> and <global-img> as single tokens.
        if (size == glintra::tools::ModelSize::tiny) {
            EXPECT_EQ(grid.size(), 1u);
            EXPECT_EQ(global, std::vector<int32_t> { *facts.globalImageId });
        } else {
            EXPECT_GT(grid.size(), 1u); // plain text on the 2.2B tokenizer
            EXPECT_GT(global.size(), 1u);
        }
        // Both tokenizers encode two newlines as one token.
        EXPECT_EQ(tokenizer.encode("\n\n").size(), 1u);
        fs::remove_all(folder);
    }
}

TEST(Utf8, StreamingHoldsBackHalfCharacters)
{
    // A three-byte character, cut to its first one and two bytes below.
    const std::string snowman = "\xe2\x98\x83";
    // completeUtf8Prefix counts the leading bytes that form whole characters, so a streaming
    // caller can hold back a character split across chunks.
    EXPECT_EQ(completeUtf8Prefix("ab"), 2u);
    EXPECT_EQ(completeUtf8Prefix("a" + snowman.substr(0, 1)), 1u);
    EXPECT_EQ(completeUtf8Prefix("a" + snowman.substr(0, 2)), 1u);
    EXPECT_EQ(completeUtf8Prefix("a" + snowman), 4u);
    // sanitizeUtf8 replaces an invalid byte with the three-byte replacement sequence and keeps the
    // valid bytes around it.
    EXPECT_EQ(sanitizeUtf8("a\xff"
                           "b"),
        "a\xef\xbf\xbd"
        "b");
    // Two bytes of a cut-off character become two replacement sequences, one per byte.
    EXPECT_EQ(sanitizeUtf8(snowman.substr(0, 2)), "\xef\xbf\xbd\xef\xbf\xbd");
}
