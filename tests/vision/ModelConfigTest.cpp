// Configuration values that a checkpoint cannot hold fail the load, naming the file and the key.
#include "runtime/JsonReading.h"
#include "runtime/ModelContainer.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace glintra::runtime;
using glintra::tools::ModelSize;
namespace fs = std::filesystem;

namespace {

// Each test starts from a freshly written tinyPower model folder in the temporary directory and
// deletes the whole folder afterwards, so one test's edits never reach the next.
class ModelConfigTest : public ::testing::Test {
protected:
    void SetUp() override { glintra::tools::writeModelFolder(folder, { ModelSize::tinyPower }); }
    void TearDown() override { fs::remove_all(folder); }

    // Sets the value at a JSON pointer ("/size/longest_edge") of one file, written as raw text so
    // that numbers keep the form the test gives them.
    void set(const std::string& file, const std::string& pointer, const std::string& rawValue)
    {
        // Puts a "@@" string at the pointer and then swaps its quoted text for the raw value, so
        // the value appears in the file exactly as given: numbers past 64 bits, "9.0" or an array
        // literal cannot change form through a JSON value. This only works if no other "@@" string
        // is already in the file, since find takes the first match.
        nlohmann::json json = readJsonObject(folder / file);
        json[nlohmann::json::json_pointer(pointer)] = "@@";
        std::string text = json.dump();
        // The 4 counts the two quotes around @@, so the quotes go too and the raw text is written
        // unquoted.
        text.replace(text.find("\"@@\""), 4, rawValue);
        // The unnamed stream is flushed and closed at the end of this statement, before the caller
        // loads the folder.
        std::ofstream(folder / file, std::ios::trunc) << text;
    }

    // The process id in the name keeps test processes that run at the same time from sharing a
    // folder.
    const fs::path folder = fs::temp_directory_path() / ("glintra-config-" + std::to_string(::getpid()));
};

TEST_F(ModelConfigTest, ValuesOutOfRangeFailTheLoadNamingTheFileAndTheKey)
{
    const struct {
        const char* file;
        const char* pointer;
        const char* value;
        const char* key; // as the message names it
    } cases[] = {
        // 2^32 + 128: would read as 128 in a 32-bit int.
        { "preprocessor_config.json", "/size/longest_edge", "4294967424", "size.longest_edge" },
        { "preprocessor_config.json", "/size/longest_edge", "2147483647", "size.longest_edge" },
        { "preprocessor_config.json", "/size/longest_edge", "0", "size.longest_edge" },
        { "preprocessor_config.json", "/max_image_size/longest_edge", "4294967332", "max_image_size.longest_edge" },
        { "preprocessor_config.json", "/max_image_size/longest_edge", "72", "max_image_size.longest_edge" },
        { "preprocessor_config.json", "/resample", "4294967297", "resample" },
        { "preprocessor_config.json", "/rescale_factor", "1e300", "rescale_factor" },
        { "preprocessor_config.json", "/image_std", "[0.5, 1e300, 0.5]", "image_std" },
        { "processor_config.json", "/image_seq_len", "1073741824", "image_seq_len" },
        { "processor_config.json", "/image_seq_len", "18446744073709551615", "image_seq_len" },
        { "processor_config.json", "/image_seq_len", "1e300", "image_seq_len" },
        { "processor_config.json", "/image_seq_len", "9.5", "image_seq_len" },
        { "processor_config.json", "/image_seq_len", "-9", "image_seq_len" },
        { "processor_config.json", "/image_seq_len", "10", "image_seq_len" },
        { "config.json", "/image_token_id", "4294967296", "image_token_id" },
        { "config.json", "/image_token_id", "-1", "image_token_id" },
        { "config.json", "/text_config/max_position_embeddings", "18446744073709551616",
            "text_config.max_position_embeddings" },
        { "config.json", "/text_config/max_position_embeddings", "0", "text_config.max_position_embeddings" },
        { "config.json", "/text_config/num_attention_heads", "0", "text_config.num_attention_heads" },
        { "config.json", "/text_config/rms_norm_eps", "1e300", "text_config.rms_norm_eps" },
        { "config.json", "/vision_config/image_size", "4294967332", "vision_config.image_size" },
        { "config.json", "/vision_config/num_attention_heads", "4294967300", "vision_config.num_attention_heads" },
        { "config.json", "/scale_factor", "4294967299", "scale_factor" },
        { "config.json", "/quantization/bits", "4294967300", "quantization.bits" },
        { "config.json", "/quantization/group_size", "-64", "quantization.group_size" },
    };
    // Every case rewrites the folder from scratch, so each load sees one bad value in an otherwise
    // valid folder.
    for (const auto& c : cases) {
        // A failure inside the loop then reports which file, pointer and value were being tried.
        SCOPED_TRACE(std::string(c.file) + " " + c.pointer + " = " + c.value);
        fs::remove_all(folder);
        glintra::tools::writeModelFolder(folder, { ModelSize::tinyPower });
        set(c.file, c.pointer, c.value);
        try {
            // Only Error counts as a rejection; a load that returns is a failure, and any other
            // exception type leaves the test and fails it.
            ModelContainer::load({ folder });
            ADD_FAILURE() << "the folder loaded";
        } catch (const Error& error) {
            const std::string message = error.what();
            // The message must name the file and also the key in double quotes, with dots between
            // levels as in the table's key column.
            EXPECT_NE(message.find(c.file), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("\"") + c.key + "\""), std::string::npos) << message;
        }
    }
}

TEST_F(ModelConfigTest, WholeNumbersWrittenAsDecimalsAndTheWrittenValuesLoad)
{
    // Shows the untouched folder loads, so a failure below comes from the two edits.
    ASSERT_NO_THROW(ModelContainer::load({ folder }));
    set("processor_config.json", "/image_seq_len", "9.0");
    set("preprocessor_config.json", "/size/longest_edge", "144.0");
    // The folder is not rewritten between the two set calls; they change different files and both
    // edits are loaded together.
    const auto container = ModelContainer::load({ folder });
    // The lambda runs on the container's context, where the decimal 9.0 must have become the
    // integer 9 and the image token id must agree with the processor's.
    container->perform([](ModelContext& context) {
        EXPECT_EQ(context.imageSeqLen, 9);
        EXPECT_EQ(context.imageTokenId, context.processor->imageTokenId());
    });
}

} // namespace
