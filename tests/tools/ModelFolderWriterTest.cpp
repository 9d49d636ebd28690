// The model-folder writer writes only folders the runtime loads: options a layout cannot take are
// refused before anything is written.
#include "tools/make-model-folder/ModelFolderWriter.h"
#include "runtime/ModelContainer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

using glintra::tools::ModelSize;
using glintra::tools::writeModelFolder;
namespace fs = std::filesystem;

namespace {

class ModelFolderWriterTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(folder); }

    // Named after the process id, so separate test programs running at once do not share the
    // folder; TearDown removes it after each test.
    const fs::path folder = fs::temp_directory_path() / ("glintra-writer-" + std::to_string(::getpid()));
};

TEST_F(ModelFolderWriterTest, GroupSizesThatLeaveColumnsOverAreRefusedBeforeAnythingIsWritten)
{
    const struct {
        ModelSize size;
        int groupSize;
        const char* message;
    } cases[] = {
        { ModelSize::lite, 128, "a group size of 128 does not divide the 960 columns" },
        { ModelSize::power, 48, "a group size of 48 does not divide the 2048 columns" },
        { ModelSize::tiny, 128,
            "does not divide the 64 columns of this layout's text matrices; group sizes that "
            "do: 32, 64" },
        { ModelSize::tinyPower, 0, "a group size of 0 does not divide" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            writeModelFolder(folder, { .size = c.size, .groupSize = c.groupSize });
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // Checked whether or not the call threw: a refused option must leave nothing on disk,
        // which proves the check comes before any write.
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(ModelFolderWriterTest, EveryGroupSizeTheWriterTakesGivesAFolderTheRuntimeLoads)
{
    // Both layouts, each with the two group sizes the refusal message offers for the tiny layout's
    // 64 columns.
    for (const ModelSize size : { ModelSize::tiny, ModelSize::tinyPower })
        for (const int groupSize : { 32, 64 }) {
            SCOPED_TRACE(testing::Message() << "group size " << groupSize);
            writeModelFolder(folder, { .size = size, .groupSize = groupSize });
            EXPECT_NO_THROW(glintra::runtime::ModelContainer::load({ folder }));
            // Removed inside the loop so each write starts with no folder; the load above must
            // succeed on exactly what was just written.
            fs::remove_all(folder);
        }
}

} // namespace
