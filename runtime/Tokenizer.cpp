/*
 * Loads a byte-level BPE tokenizer definition from JSON and turns text into token ids, and ids
 * back into text. Parsing fills Impl's tables: the vocabulary and id-indexed token strings, merge
 * ranks, added tokens and the pre-tokenizer's regex stages. encode first cuts out added tokens
 * verbatim. It then passes the text between them through each split stage and the byte-level
 * pattern, and merges each word's byte symbols by rank, caching results per word under a mutex.
 * Decoding maps each token's symbols back to bytes through symbolBytes.
 */
#include "runtime/Tokenizer.h"

#include "runtime/Array.h"
#include "runtime/Utf8.h"
#include "runtime/Weights.h"

// PCRE2 needs its code-unit width defined before the header; 8 selects the byte-wide API, fed with
// UTF-8 here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace glintra::runtime {

namespace fs = std::filesystem;

namespace {

// GPT-2's split of text into words, numbers, punctuation runs and spaces.
constexpr const char* byteLevelPattern
    = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class Regex {
public:
    explicit Regex(const std::string& pattern)
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF reads pattern and subject as UTF-8, PCRE2_UCP makes \s and similar classes
        // follow Unicode properties, and PCRE2_MATCH_INVALID_UTF lets invalid UTF-8 in the subject
        // be matched around instead of rejected.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (!code_) throw Error("tokenizer: cannot compile the pre-tokenizer pattern");
        // The JIT result is not checked: without JIT, pcre2_match still runs the interpreted
        // pattern.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        // A pattern from the file must not backtrack for ever on some text.
        context_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context_, matchLimit);
    }
    ~Regex()
    {
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Splits text into the matches and the stretches between them, in order.
    std::vector<std::string_view> split(std::string_view text, bool keepGaps) const
    {
        std::vector<std::string_view> pieces;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
        size_t start = 0;
        while (start < text.size()) {
            const int found
                = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, match, context_);
            // No further match, or a failure such as hitting the match limit, ends the scan; the
            // unmatched rest becomes one trailing piece.
            if (found < 0) break;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
            size_t begin = ovector[0], end = ovector[1];
            // Splitting "ab12c" by \p{N}+ with keepGaps gives "ab", "12", "c".
            if (keepGaps && begin > start) pieces.push_back(text.substr(start, begin - start));
            if (end == begin) { // an empty match: step over one character
                // The step is utf8Length of the lead byte, so the scan never retries the same
                // start.
                end = begin + utf8Length(static_cast<unsigned char>(text[begin]));
                if (keepGaps) pieces.push_back(text.substr(begin, end - begin));
            } else {
                pieces.push_back(text.substr(begin, end - begin));
            }
            // min keeps start within the text when a lead byte claims more bytes than remain.
            start = std::min(end, text.size());
        }
        if (start < text.size()) pieces.push_back(text.substr(start));
        pcre2_match_data_free(match);
        return pieces;
    }

private:
    static constexpr uint32_t matchLimit = 10'000'000;
    pcre2_code* code_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

// An added token's literal text and id, matched verbatim before BPE.
struct AddedToken {
    std::string content;
    int32_t id;
};

} // namespace

struct Tokenizer::Impl {
    std::string name;
    std::unordered_map<std::string, int32_t> vocabulary;
    std::vector<std::string> tokens; // id → token string as stored
    std::vector<bool> isAdded; // id → an added token (its text is literal)
    std::unordered_map<std::string, int32_t> mergeRanks; // left + '\0' + right → priority
    std::vector<AddedToken> added; // longest first
    // Each byte-level symbol string mapped back to its byte; parseTree fills it for all 256 bytes.
    std::unordered_map<std::string, uint8_t> symbolBytes;
    bool byteLevel = false;
    bool useRegex = false;
    bool addPrefixSpace = false;
    std::unique_ptr<Regex> pattern;
    std::vector<std::unique_ptr<Regex>> splits; // Digits and Split steps, in order; matches kept apart
    std::optional<std::string> eos;
    // encode is const and may run on several threads; the mutex guards only the word cache.
    mutable std::mutex cacheMutex;
    mutable std::unordered_map<std::string, std::vector<int32_t>> cache;

    [[noreturn]] void fail(const std::string& problem) const { throw Error(name + ": " + problem); }

    // A value of the wrong JSON type anywhere fails like any other malformed definition.
    void parse(const nlohmann::json& root)
    {
        try {
            parseTree(root);
        } catch (const nlohmann::json::exception& error) {
            fail(std::string("unexpected value (") + error.what() + ")");
        }
    }
    void parseTree(const nlohmann::json& root);
    void parsePreTokenizer(const nlohmann::json& node);
    void encodePiece(std::string_view piece, std::vector<int32_t>& ids) const;
    std::vector<int32_t> bytePairMerge(const std::string& piece) const;
};

void Tokenizer::Impl::parsePreTokenizer(const nlohmann::json& node)
{
    // A null pre_tokenizer adds no stage; byteLevel can then still come from the decoder section.
    if (node.is_null()) return;
    if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) fail("malformed pre_tokenizer");
    const std::string type = node["type"];
    // Children are parsed in order, so their split stages run in file order; any ByteLevel child
    // sets the byte-level flags.
    if (type == "Sequence") {
        if (!node.contains("pretokenizers") || !node["pretokenizers"].is_array())
            fail("malformed pre_tokenizer sequence");
        for (const auto& child : node["pretokenizers"])
            parsePreTokenizer(child);
    } else if (type == "Digits") {
        // individual_digits makes each digit its own piece; otherwise a whole digit run is one
        // piece.
        splits.push_back(std::make_unique<Regex>(node.value("individual_digits", false) ? R"(\p{N})" : R"(\p{N}+)"));
    } else if (type == "Split") {
        const auto pattern = node.find("pattern");
        if (pattern == node.end() || !pattern->is_object()) fail("malformed Split pre_tokenizer");
        // Only isolated, non-inverted splits are accepted: each match becomes its own piece with
        // the text between kept, which is what split(text, true) produces.
        if (node.value("behavior", std::string("Isolated")) != "Isolated" || node.value("invert", false))
            fail("unsupported Split pre_tokenizer behaviour");
        // A literal String split is wrapped in \Q and \E so its characters match as themselves.
        std::string expression;
        if (pattern->contains("Regex") && (*pattern)["Regex"].is_string())
            expression = (*pattern)["Regex"].get<std::string>();
        else if (pattern->contains("String") && (*pattern)["String"].is_string())
            expression = "\\Q" + (*pattern)["String"].get<std::string>() + "\\E";
        else
            fail("malformed Split pre_tokenizer");
        try {
            splits.push_back(std::make_unique<Regex>(expression));
        } catch (const Error&) {
            fail("Split pre_tokenizer pattern does not compile");
        }
    } else if (type == "ByteLevel") {
        byteLevel = true;
        // use_regex defaults to true and add_prefix_space to false when the keys are absent.
        useRegex = node.value("use_regex", true);
        addPrefixSpace = node.value("add_prefix_space", false);
    } else {
        fail("unsupported pre_tokenizer " + type);
    }
}

void Tokenizer::Impl::parseTree(const nlohmann::json& root)
{
    if (!root.is_object()) fail("not a JSON object");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) fail("no model section");
    // A model without a type is taken as BPE.
    if (model->value("type", std::string("BPE")) != "BPE")
        fail("unsupported tokenizer model (byte-level BPE expected)");
    if (auto normalizer = root.find("normalizer"); normalizer != root.end() && !normalizer->is_null())
        fail("unsupported normalizer");
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) fail("no model.vocab object");

    // The tables are indexed by id: a stray huge id must not size them by gigabytes.
    // Published vocabularies stay far below this.
    constexpr int64_t maxTokenId = int64_t { 1 } << 22;
    // Records a token at its id, growing the id-indexed tables as needed; ids never placed stay
    // empty strings that are not added. A later entry for the same id or token overwrites the
    // earlier one.
    auto place = [&](const std::string& token, int64_t id, bool literal) {
        if (id < 0 || id >= maxTokenId) fail("token id out of range for \"" + token + "\"");
        if (static_cast<size_t>(id) >= tokens.size()) {
            tokens.resize(static_cast<size_t>(id) + 1);
            isAdded.resize(static_cast<size_t>(id) + 1, false);
        }
        tokens[static_cast<size_t>(id)] = token;
        isAdded[static_cast<size_t>(id)] = literal;
        vocabulary[token] = static_cast<int32_t>(id);
    };
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_integer()) fail("vocab entry \"" + token + "\" has no integer id");
        place(token, id.get<int64_t>(), false);
    }

    if (auto merges = model->find("merges"); merges != model->end()) {
        if (!merges->is_array()) fail("model.merges is not a list");
        int32_t rank = 0;
        for (const auto& merge : *merges) {
            std::string left, right;
            // A string merge splits at its first space, so "a b" gives left "a" and right "b"; an
            // array merge gives its two strings directly.
            if (merge.is_string()) {
                const std::string text = merge;
                const size_t space = text.find(' ');
                if (space == std::string::npos) fail("merge \"" + text + "\" has no space");
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
                left = merge[0];
                right = merge[1];
            } else {
                fail("malformed merge entry");
            }
            // The '\0' keeps pairs distinct: "ab"+"c" and "a"+"bc" form different keys. emplace
            // keeps the first rank when a pair repeats, so an earlier position in the list means
            // higher priority.
            mergeRanks.emplace(left + '\0' + right, rank++);
        }
    }

    if (auto list = root.find("added_tokens"); list != root.end() && !list->is_null()) {
        if (!list->is_array()) fail("added_tokens is not a list");
        for (const auto& entry : *list) {
            if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer()
                || !entry.contains("content") || !entry["content"].is_string())
                fail("malformed added token");
            const std::string content = entry["content"];
            if (content.empty()) fail("empty added token");
            // Added tokens also enter the vocabulary and id tables; the range check in place lets
            // the id below be read as int32_t.
            place(content, entry["id"].get<int64_t>(), true);
            added.push_back({ content, entry["id"].get<int32_t>() });
        }
    }
    // Longest first, so encode tries a longer added token before one that is its prefix; stable,
    // so equal lengths keep file order.
    std::stable_sort(
        added.begin(), added.end(), [](const auto& a, const auto& b) { return a.content.size() > b.content.size(); });

    if (auto pre = root.find("pre_tokenizer"); pre != root.end()) parsePreTokenizer(*pre);
    // A ByteLevel decoder alone also marks the tokenizer byte-level, but useRegex then stays
    // false, so no GPT-2 split is applied.
    if (auto decoder = root.find("decoder");
        decoder != root.end() && decoder->is_object() && decoder->value("type", std::string()) == "ByteLevel")
        byteLevel = true;
    if (!byteLevel) fail("unsupported tokenizer (byte-level BPE expected)");
    for (int b = 0; b < 256; ++b)
        symbolBytes[byteLevelSymbol(static_cast<uint8_t>(b))] = static_cast<uint8_t>(b);
    // The GPT-2 pattern is compiled only when the ByteLevel pre-tokenizer asked for it.
    if (useRegex) pattern = std::make_unique<Regex>(byteLevelPattern);
}

// Starts from one symbol per byte, then repeatedly finds the adjacent pair with the lowest rank
// and merges every non-overlapping occurrence of it, left to right. Each round rescans all pairs.
std::vector<int32_t> Tokenizer::Impl::bytePairMerge(const std::string& piece) const
{
    std::vector<std::string> symbols;
    for (unsigned char c : piece)
        symbols.push_back(byteLevelSymbol(c));
    while (symbols.size() > 1) {
        int32_t bestRank = std::numeric_limits<int32_t>::max();
        size_t best = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto found = mergeRanks.find(symbols[i] + '\0' + symbols[i + 1]);
            if (found != mergeRanks.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        // No adjacent pair has a rank, so the symbols are final.
        if (bestRank == std::numeric_limits<int32_t>::max()) break;
        const std::string left = symbols[best], right = symbols[best + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (size_t i = 0; i < symbols.size(); ++i) {
            // Example: with the pair a+a chosen, "a a a" becomes "aa a", because the scan skips
            // past each merged pair.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }
    std::vector<int32_t> ids;
    for (const auto& symbol : symbols) {
        auto found = vocabulary.find(symbol);
        if (found != vocabulary.end()) {
            ids.push_back(found->second);
        } else {
            // Not in the vocabulary as a whole: fall back to its single-byte symbols.
            for (size_t i = 0; i < symbol.size();) {
                const size_t length = std::min(utf8Length(static_cast<unsigned char>(symbol[i])), symbol.size() - i);
                auto single = vocabulary.find(symbol.substr(i, length));
                // A byte symbol missing from the vocabulary contributes no id.
                if (single != vocabulary.end()) ids.push_back(single->second);
                i += length;
            }
        }
    }
    return ids;
}

void Tokenizer::Impl::encodePiece(std::string_view piece, std::vector<int32_t>& ids) const
{
    std::string text(piece);
    // With add_prefix_space, a piece not starting with a space gets one, so a leading word encodes
    // like one in mid-text.
    if (addPrefixSpace && !text.empty() && text[0] != ' ') text.insert(text.begin(), ' ');
    std::vector<std::string_view> words;
    if (pattern) {
        // Gaps are kept so no text between pattern matches is lost.
        words = pattern->split(text, true);
    } else {
        words.push_back(text);
    }
    for (std::string_view word : words) {
        // The word is the cache key. The lookup holds the lock only briefly and the merge runs
        // unlocked, so two threads may merge the same word; emplace then keeps the first result.
        const std::string key(word);
        {
            std::lock_guard lock(cacheMutex);
            if (auto cached = cache.find(key); cached != cache.end()) {
                ids.insert(ids.end(), cached->second.begin(), cached->second.end());
                continue;
            }
        }
        auto result = bytePairMerge(key);
        ids.insert(ids.end(), result.begin(), result.end());
        std::lock_guard lock(cacheMutex);
        // Clearing the whole cache past 100000 words bounds its memory, at the cost of merging
        // common words again.
        if (cache.size() > 100000) cache.clear();
        cache.emplace(key, std::move(result));
    }
}

Tokenizer::Tokenizer(const fs::path& folder)
    : impl_(std::make_unique<Impl>())
{
    const fs::path path = folder / "tokenizer.json";
    impl_->name = path.string();
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw Error("Missing file " + path.string());
    std::stringstream text;
    text << stream.rdbuf();
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& error) {
        throw Error(path.string() + ": malformed JSON (" + error.what() + ")");
    }
    impl_->parse(root);
    // The stop string: tokenizer_config.json first, then special_tokens_map.json.
    for (const char* file : { "tokenizer_config.json", "special_tokens_map.json" }) {
        // The first file that yields an eos_token wins; the value may be a plain string or an
        // object whose content is the string.
        if (impl_->eos || !fs::exists(folder / file)) continue;
        const nlohmann::json config = readJsonFile(folder / file);
        if (!config.is_object() || !config.contains("eos_token")) continue;
        const auto& eos = config["eos_token"];
        if (eos.is_string())
            impl_->eos = eos.get<std::string>();
        else if (eos.is_object() && eos.contains("content") && eos["content"].is_string())
            impl_->eos = eos["content"].get<std::string>();
    }
}

std::unique_ptr<Tokenizer> Tokenizer::fromJson(std::string_view text, const std::string& name)
{
    // Builds from JSON text in memory; unlike the folder constructor it reads no config files, so
    // eosToken stays empty.
    std::unique_ptr<Tokenizer> tokenizer(new Tokenizer());
    tokenizer->impl_ = std::make_unique<Impl>();
    tokenizer->impl_->name = name;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw Error(name + ": malformed JSON (" + error.what() + ")");
    }
    tokenizer->impl_->parse(root);
    return tokenizer;
}

Tokenizer::~Tokenizer() = default;

std::vector<int32_t> Tokenizer::encode(const std::string& text) const
{
    std::vector<int32_t> ids;
    // Added tokens are matched verbatim first; the text between them goes through BPE.
    size_t segmentStart = 0;
    // Encodes text[segmentStart, end): each split stage refines the pieces of the one before, in
    // file order, and every final piece goes through encodePiece.
    auto flush = [&](size_t end) {
        if (end <= segmentStart) return;
        const std::string_view segment = std::string_view(text).substr(segmentStart, end - segmentStart);
        std::vector<std::string_view> pieces { segment };
        for (const auto& split : impl_->splits) {
            std::vector<std::string_view> finer;
            for (std::string_view piece : pieces)
                for (std::string_view part : split->split(piece, true))
                    finer.push_back(part);
            pieces = std::move(finer);
        }
        for (std::string_view piece : pieces)
            impl_->encodePiece(piece, ids);
    };
    // Every byte position is tried against the added tokens, longest first; a match flushes the
    // text before it, emits its id and resumes after it.
    for (size_t i = 0; i < text.size();) {
        const AddedToken* match = nullptr;
        for (const auto& token : impl_->added)
            if (text.compare(i, token.content.size(), token.content) == 0) {
                match = &token;
                break;
            }
        if (match) {
            flush(i);
            ids.push_back(match->id);
            i += match->content.size();
            segmentStart = i;
        } else {
            ++i;
        }
    }
    flush(text.size());
    return ids;
}

std::string Tokenizer::bytesOf(int32_t id) const
{
    if (id < 0 || static_cast<size_t>(id) >= impl_->tokens.size()) return {};
    const std::string& token = impl_->tokens[static_cast<size_t>(id)];
    // Added tokens were stored as literal text and need no byte mapping.
    if (impl_->isAdded[static_cast<size_t>(id)]) return token;
    std::string bytes;
    // Each UTF-8 character of the stored token maps back to one byte through symbolBytes; a
    // character that is no byte symbol is copied unchanged.
    for (size_t i = 0; i < token.size();) {
        const size_t length = std::min(utf8Length(static_cast<unsigned char>(token[i])), token.size() - i);
        auto found = impl_->symbolBytes.find(token.substr(i, length));
        if (found != impl_->symbolBytes.end())
            bytes += static_cast<char>(found->second);
        else
            bytes += token.substr(i, length);
        i += length;
    }
    return bytes;
}

bool Tokenizer::isAdded(int32_t id) const
{
    return id >= 0 && static_cast<size_t>(id) < impl_->isAdded.size() && impl_->isAdded[static_cast<size_t>(id)];
}

std::string Tokenizer::decode(std::span<const int32_t> ids, AddedTokens added) const
{
    std::string bytes;
    for (int32_t id : ids)
        if (added == AddedTokens::keep || !isAdded(id)) bytes += bytesOf(id);
    // The bytes of all tokens are joined before sanitizeUtf8, so a character split across two
    // tokens is whole again by then.
    return sanitizeUtf8(bytes);
}

std::optional<int32_t> Tokenizer::tokenId(const std::string& token) const
{
    auto found = impl_->vocabulary.find(token);
    if (found == impl_->vocabulary.end()) return std::nullopt;
    return found->second;
}

std::string Tokenizer::token(int32_t id) const
{
    if (id < 0 || static_cast<size_t>(id) >= impl_->tokens.size()) return {};
    return impl_->tokens[static_cast<size_t>(id)];
}

// One past the highest id placed, so gaps in the ids are counted.
int64_t Tokenizer::vocabularySize() const { return static_cast<int64_t>(impl_->tokens.size()); }

std::optional<std::string> Tokenizer::eosToken() const { return impl_->eos; }

} // namespace glintra::runtime
