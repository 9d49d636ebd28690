/*
 * Tests loading of safetensors weight files. A file written by SafeTensorsWriter must read back
 * with the same names, shapes and values, and hand-built malformed files must fail with a message
 * naming both the problem and the file. A sharded index must be followed and checked, and Linear
 * must accept or reject quantized tensor shapes. Each test works in its own TemporaryFolder,
 * deleted when the test ends. withHeader builds the raw byte layout by hand so a single fault can
 * be planted, and errorOf turns a load into the message it failed with.
 */
#include "runtime/Array.h"
#include "runtime/Linear.h"
#include "runtime/ThreadPool.h"
#include "runtime/Weights.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace glintra::runtime;
namespace fs = std::filesystem;

namespace {

// Creates a fresh folder under the system temp directory on construction and removes it with all
// its content on destruction, so files from one test never reach another.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // The process id keeps separate test processes apart and the counter keeps folders within
        // one process apart; the counter is read before it is incremented, so the first folder
        // ends in "-0".
        path_ = fs::temp_directory_path()
            / ("glintra-st-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    // Shared by all instances and only ever increased, so no two folders in one process get the
    // same name.
    static inline int counter = 0;
    fs::path path_;
};

// Binary mode writes the bytes exactly, with no newline translation, which the byte-exact
// malformed cases rely on; an existing file is overwritten.
void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a raw safetensors file: the header length as 8 little-endian bytes, then the header text,
// then dataBytes filler bytes of value 1. For the 5-byte header "{nope" the first byte is 5 and
// the next seven are 0.
std::string withHeader(const std::string& header, size_t dataBytes)
{
    std::string file(8, '\0');
    uint64_t length = header.size();
    // Byte i holds bits 8i to 8i+7 of the length, least significant byte first.
    for (int i = 0; i < 8; ++i)
        file[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
    return file + header + std::string(dataBytes, '\x01');
}

// Returns the loader's error message, or an empty string when loading succeeds; an empty string
// contains none of the expected phrases, so a file that wrongly loads still fails the checks.
std::string errorOf(const fs::path& path)
{
    try {
        Weights::loadFile(path);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

} // namespace

// The values chosen are exact in f16 and bf16, so the round trip is checked with equality rather
// than a tolerance.
TEST(SafeTensors, ReadsWhatTheWriterWrote)
{
    TemporaryFolder folder;
    glintra::tools::SafeTensorsWriter writer;
    writer.addFloats("a.weight", TensorType::f16, { 2, 3 }, { 1, 2, 3, 4, 5, 6 });
    writer.addFloats("b", TensorType::bf16, { 3 }, { -1, 0.5f, 8 });
    writer.addFloats("c", TensorType::f32, { 1 }, { 3.25f });
    writer.write(folder.path() / "model.safetensors");

    auto weights = Weights::load(folder.path());
    EXPECT_EQ(weights->names(), (std::vector<std::string> { "a.weight", "b", "c" }));
    EXPECT_EQ(weights->get("a.weight").shape, (std::vector<int64_t> { 2, 3 }));
    EXPECT_EQ(weights->floats("a.weight"), (std::vector<float> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(weights->floats("b"), (std::vector<float> { -1, 0.5f, 8 }));
    EXPECT_EQ(weights->floats("c"), (std::vector<float> { 3.25f }));
    // 6 + 3 + 1 elements across the three tensors.
    EXPECT_EQ(weights->storedElementCount(), 10);
    // An unknown name throws rather than giving an empty tensor.
    EXPECT_THROW(weights->get("missing"), Error);
}

TEST(SafeTensors, MalformedFilesFailWithTheirProblem)
{
    struct Case {
        const char* label;
        std::string bytes;
        const char* expected;
    };
    // A valid header for one two-element F32 tensor spanning bytes 0 to 8; each case below breaks
    // one thing.
    const std::string good = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // Cutting to 20 bytes keeps the 8 length bytes but only 12 header bytes, so the declared
    // length runs past the file. "offsets past the end" supplies 4 data bytes where the header
    // claims 8. "byte count differs" declares three F32 elements (12 bytes) over an 8-byte span.
    // "huge shape" multiplies to 2^68 elements, beyond 64 bits.
    const Case cases[] = {
        { "empty", "", "too short" },
        { "header length past the end", withHeader(good, 8).substr(0, 20), "header length runs past" },
        { "not JSON", withHeader("{nope", 0), "malformed safetensors header" },
        { "not an object", withHeader("[1,2]", 0), "not a JSON object" },
        { "offsets past the end", withHeader(good, 4), "runs past the end" },
        { "byte count differs", withHeader(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need 12" },
        { "unknown dtype", withHeader(R"({"t":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}})", 8),
            "unsupported dtype Q9" },
        { "negative extent", withHeader(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
            "not a size" },
        { "backwards offsets", withHeader(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8),
            "backwards" },
        { "missing offsets", withHeader(R"({"t":{"dtype":"F32","shape":[2]}})", 8), "data_offsets" },
        { "huge shape",
            withHeader(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})", 8),
            "impossibly large" },
    };
    TemporaryFolder folder;
    for (const auto& c : cases) {
        // The same path is rewritten for every case.
        const fs::path path = folder.path() / "model.safetensors";
        writeBytes(path, c.bytes);
        const std::string message = errorOf(path);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.label << ": " << message;
        // Each message must name the file as well as the problem.
        EXPECT_NE(message.find("model.safetensors"), std::string::npos) << c.label << ": " << message;
    }
    // A file that does not exist fails with its own message rather than a parse error.
    EXPECT_NE(errorOf(folder.path() / "absent.safetensors").find("cannot open"), std::string::npos);
}

TEST(SafeTensors, ShardedIndexIsFollowedAndChecked)
{
    TemporaryFolder folder;
    // Writes two shards holding t1 = 1 and t2 = 2, named model-00001-of-00002.safetensors and
    // model-00002-of-00002.safetensors.
    for (int shard = 1; shard <= 2; ++shard) {
        glintra::tools::SafeTensorsWriter writer;
        writer.addFloats("t" + std::to_string(shard), TensorType::f32, { 1 }, { static_cast<float>(shard) });
        writer.write(folder.path() / ("model-0000" + std::to_string(shard) + "-of-00002.safetensors"));
    }
    // Replaces the index file each time, wrapping the given weight_map in the surrounding object.
    const auto writeIndex = [&](const std::string& map) {
        writeBytes(folder.path() / "model.safetensors.index.json", R"({"metadata":{},"weight_map":)" + map + "}");
    };
    writeIndex(R"({"t1":"model-00001-of-00002.safetensors","t2":"model-00002-of-00002.safetensors"})");
    auto weights = Weights::load(folder.path());
    // t2 lives only in the second shard, so reading it shows the index is followed past the first
    // file.
    EXPECT_EQ(weights->floats("t2"), std::vector<float> { 2.0f });

    // An index naming a tensor that its shard does not hold is rejected.
    writeIndex(R"({"t3":"model-00001-of-00002.safetensors"})");
    EXPECT_THROW(Weights::load(folder.path()), Error);
    // A shard path reaching outside the folder is rejected.
    writeIndex(R"({"t1":"../model-00001-of-00002.safetensors"})");
    EXPECT_THROW(Weights::load(folder.path()), Error);
    // Malformed index JSON is rejected.
    writeIndex("[");
    EXPECT_THROW(Weights::load(folder.path()), Error);
    fs::remove(folder.path() / "model.safetensors.index.json");
    EXPECT_THROW(Weights::load(folder.path()), Error); // no model.safetensors either
}

TEST(SafeTensors, LinearChecksQuantizedShapes)
{
    TemporaryFolder folder;
    glintra::tools::SafeTensorsWriter writer;
    std::vector<float> values(4 * 64);
    // The values run from 0 to 0.16 in steps of 0.01 and repeat every 17 entries, so the quantized
    // rows are not all alike.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 17) * 0.01f;
    auto q = glintra::tools::quantize(values, 4, 64, 4, 64);
    // q.words is copied out as raw bytes, 4 per 32-bit word, because add takes bytes.
    std::vector<std::byte> words(q.words.size() * 4);
    std::memcpy(words.data(), q.words.data(), words.size());
    // 8 words of 32 bits per row give 256 bits, which at 4 bits each is 64 inputs. The single
    // scale and bias column per row is one group of 64.
    writer.add("good.weight", TensorType::u32, { 4, 8 }, words);
    writer.addFloats("good.scales", TensorType::f16, { 4, 1 }, q.scales);
    writer.addFloats("good.biases", TensorType::f16, { 4, 1 }, q.biases);
    // Same words, but two scale and bias columns per row, which disagrees with one 64-input group
    // per row; construction must fail with a shape mismatch.
    writer.add("bad.weight", TensorType::u32, { 4, 8 }, words);
    writer.addFloats("bad.scales", TensorType::f16, { 4, 2 }, std::vector<float>(8, 1));
    writer.addFloats("bad.biases", TensorType::f16, { 4, 2 }, std::vector<float>(8, 0));
    writer.addFloats("plain.weight", TensorType::bf16, { 4, 64 }, values);
    writer.addFloats("plain.bias", TensorType::f16, { 4 }, { 1, 2, 3, 4 });
    writer.write(folder.path() / "model.safetensors");
    auto weights = Weights::load(folder.path());

    QuantizationConfig quantization(nlohmann::json::parse(R"({"quantization":{"group_size":64,"bits":4}})"));
    Linear good(*weights, "good", quantization);
    EXPECT_TRUE(good.quantized());
    EXPECT_EQ(good.inFeatures(), 64);
    EXPECT_EQ(good.outFeatures(), 4);
    try {
        Linear bad(*weights, "bad", quantization);
        FAIL() << "expected a shape mismatch";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("shape mismatch"), std::string::npos) << error.what();
    }
    // The test expects the good tensors to be refused when the config says 3 bits.
    QuantizationConfig threeBits(nlohmann::json::parse(R"({"quantization":{"group_size":64,"bits":3}})"));
    EXPECT_THROW(Linear(*weights, "good", threeBits), Error);

    // A bf16 weight comes without scales, so Linear takes the unquantized path even under a
    // quantization config.
    Linear plain(*weights, "plain", quantization);
    EXPECT_FALSE(plain.quantized());
    // The pooled forward and the reference path run on the same all-ones input; their four outputs
    // must agree within 1e-3.
    std::vector<float> x(64, 1.0f), fast(4), slow(4);
    ThreadPool pool(2);
    plain.forward(x.data(), 1, fast.data(), pool);
    plain.forwardReference(x.data(), 1, slow.data());
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(fast[static_cast<size_t>(i)], slow[static_cast<size_t>(i)], 1e-3f);
}
