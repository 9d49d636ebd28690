/*
 * Builds a byte-level BPE tokenizer.json whose vocabulary grows through merges until it holds
 * baseSize entries. Ids 0…16 are the built-in specials and the 256 byte symbols follow. Every
 * merge goes through one helper that refuses duplicates and stops at baseSize. Merges come first
 * from the "\n\n" pair, then from plain BPE over the built-in text as split by splitWords, then
 * from appending lower-case letters to existing tokens. The vocabulary, merge list and added-token
 * list are then placed in a fixed JSON layout.
 */
#include "tools/make-model-folder/TokenizerFileWriter.h"

#include "runtime/Array.h"
#include "runtime/Utf8.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace glintra::tools {

namespace {

// Text the merges are learnt from: the prompts and the words a description tends to use.
constexpr const char* trainingText
    = "User: Assistant: Describe the image. Describe the image in one short, factual sentence using as few words "
      "as possible. Focus only on the essential visible elements. Describe the visual content; avoid file "
      "metadata; focus on subjects, setting, colors, and actions.\n\nA red bicycle leaning on a wall. A dog runs "
      "in the park. A cat sits on a mat. The photo shows a person standing next to a tree with green leaves and "
      "a blue sky. There is a table with a white cup of coffee and a book. Two people are walking along the "
      "beach at sunset. The image shows a city street with cars, buildings and people. A close-up of a flower "
      "with yellow petals. A group of children playing football on grass.\n\nThe picture is a screenshot of a "
      "document with text and a chart. A black and white photograph of a mountain landscape with snow.\n";

// Splits at every change between letters, digits, white space and other bytes, except that a
// single space joins the run after it: "a dog." gives "a", " dog", "."; two spaces before a word
// stay a run of their own.
std::vector<std::string> splitWords(const std::string& text)
{
    // Roughly the byte-level pre-tokenizer: an optional space joined to the run that follows.
    std::vector<std::string> words;
    std::string current;
    auto kind = [](unsigned char c) { return std::isalpha(c) ? 1 : std::isdigit(c) ? 2 : std::isspace(c) ? 3 : 4; };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool joinsSpace = current == " " && kind(c) != 3;
        if (!current.empty() && !joinsSpace && kind(static_cast<unsigned char>(current.back())) != kind(c)) {
            words.push_back(current);
            current.clear();
        }
        current += static_cast<char>(c);
    }
    if (!current.empty()) words.push_back(current);
    return words;
}

} // namespace

const std::vector<std::string>& builtInSpecials()
{
    static const std::vector<std::string> specials
        = { "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<repo_name>", "<reponame>", "<file_sep>", "<filename>",
              "<gh_stars>", "<issue_start>", "<issue_comment>", "<issue_closed>", "<jupyter_start>", "<jupyter_text>",
              "<jupyter_code>", "<jupyter_output>", "<jupyter_script>", "<empty_output>" };
    return specials;
}

nlohmann::ordered_json makeTokenizerJson(int64_t baseSize, const std::vector<AddedToken>& added)
{
    std::vector<std::string> tokens = builtInSpecials();
    std::unordered_map<std::string, int64_t> known;
    for (size_t i = 0; i < tokens.size(); ++i)
        known[tokens[i]] = static_cast<int64_t>(i);
    for (int b = 0; b < 256; ++b) {
        known[runtime::byteLevelSymbol(static_cast<uint8_t>(b))] = static_cast<int64_t>(tokens.size());
        tokens.push_back(runtime::byteLevelSymbol(static_cast<uint8_t>(b)));
    }
    // Index 17, the first byte symbol, so the letter fill below extends byte symbols and merged
    // tokens, never a special.
    const size_t firstMergeable = builtInSpecials().size();
    std::vector<std::pair<std::string, std::string>> merges;
    auto addMerge = [&](const std::string& left, const std::string& right) {
        // Refuses once the vocabulary is full or the joined token exists, so no id is given twice
        // and merges never push the size past baseSize.
        if (static_cast<int64_t>(tokens.size()) >= baseSize || known.count(left + right)) return;
        merges.emplace_back(left, right);
        known[left + right] = static_cast<int64_t>(tokens.size());
        tokens.push_back(left + right);
    };
    addMerge(
        runtime::byteLevelSymbol('\n'), runtime::byteLevelSymbol('\n')); // "\n\n" is one token in the real vocabulary

    // Learn merges from the training text (plain BPE: most frequent adjacent pair first).
    std::map<std::vector<std::string>, int> words;
    for (const auto& word : splitWords(trainingText)) {
        std::vector<std::string> symbols;
        for (unsigned char c : word)
            symbols.push_back(runtime::byteLevelSymbol(c));
        // Each distinct word is kept once as a symbol sequence with its count.
        ++words[symbols];
    }
    while (static_cast<int64_t>(tokens.size()) < baseSize) {
        std::map<std::pair<std::string, std::string>, int> pairs;
        for (const auto& [symbols, count] : words)
            for (size_t i = 0; i + 1 < symbols.size(); ++i)
                pairs[{ symbols[i], symbols[i + 1] }] += count;
        auto best = pairs.end();
        for (auto it = pairs.begin(); it != pairs.end(); ++it)
            if (it->second >= 2 && (best == pairs.end() || it->second > best->second)) best = it;
        // No pair repeats any more, so the remaining room is left to the letter fill.
        if (best == pairs.end()) break;
        const auto [left, right] = best->first;
        // Even when addMerge skips the pair because it already exists, the words are still merged
        // below, so the loop moves on.
        addMerge(left, right);
        std::map<std::vector<std::string>, int> merged;
        for (const auto& [symbols, count] : words) {
            std::vector<std::string> next;
            for (size_t i = 0; i < symbols.size(); ++i) {
                if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                    next.push_back(left + right);
                    ++i;
                } else {
                    next.push_back(symbols[i]);
                }
            }
            // Words that become equal after merging are combined by adding their counts.
            merged[next] += count;
        }
        words = std::move(merged);
    }
    // Fill the rest with merges of existing tokens and lower-case letters.
    for (size_t i = firstMergeable; static_cast<int64_t>(tokens.size()) < baseSize; ++i) {
        const std::string left = tokens[i];
        for (char letter = 'a'; letter <= 'z'; ++letter)
            addMerge(left, std::string(1, letter));
    }

    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    for (size_t i = 0; i < tokens.size(); ++i)
        vocab[tokens[i]] = i;
    nlohmann::ordered_json mergeList = nlohmann::ordered_json::array();
    for (const auto& [left, right] : merges)
        mergeList.push_back(left + " " + right);

    nlohmann::ordered_json addedList = nlohmann::ordered_json::array();
    auto describe = [](int64_t id, const std::string& content, bool special) {
        return nlohmann::ordered_json { { "id", id }, { "content", content }, { "single_word", false },
            { "lstrip", false }, { "rstrip", false }, { "normalized", false }, { "special", special } };
    };
    // The specials appear in added_tokens with their vocabulary ids; the caller's tokens follow
    // with the ids and flags they bring.
    for (size_t i = 0; i < builtInSpecials().size(); ++i)
        addedList.push_back(describe(static_cast<int64_t>(i), tokens[i], true));
    for (const auto& token : added)
        addedList.push_back(describe(token.id, token.content, token.special));

    nlohmann::ordered_json root;
    root["version"] = "1.0";
    root["truncation"] = nullptr;
    root["padding"] = nullptr;
    root["added_tokens"] = addedList;
    root["normalizer"] = nullptr;
    // Digits are split one by one before the byte-level split.
    root["pre_tokenizer"] = { { "type", "Sequence" },
        { "pretokenizers",
            { { { "type", "Digits" }, { "individual_digits", true } },
                { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "trim_offsets", true },
                    { "use_regex", true } } } } };
    root["post_processor"] = nullptr;
    root["decoder"]
        = { { "type", "ByteLevel" }, { "add_prefix_space", true }, { "trim_offsets", true }, { "use_regex", true } };
    root["model"] = { { "type", "BPE" }, { "dropout", nullptr }, { "unk_token", nullptr },
        { "continuing_subword_prefix", nullptr }, { "end_of_word_suffix", nullptr }, { "fuse_unk", false },
        { "byte_fallback", false }, { "ignore_merges", false }, { "vocab", vocab }, { "merges", mergeList } };
    return root;
}

} // namespace glintra::tools
