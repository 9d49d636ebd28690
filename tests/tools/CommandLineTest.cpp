// The command-line reader every tool and benchmark uses: what it takes, and what ends the program.
#include "tools/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using glintra::tools::CommandLine;

namespace {

const char* const usage = "usage: probe [--threads N] [--check] [A [B]]\n";

// Puts a program path in front so argv[0] is set, and ends argv with a null pointer. The parser
// takes --threads with a value and --check as a flag. The cases below show at most two operands
// and at least one: "a b c" is refused at c, and an empty line is refused as missing.
CommandLine read(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "/some/where/probe");
    std::vector<char*> argv;
    // A non-const reference, so data() yields the writable char pointers argv needs, pointing into
    // strings of the by-value vector.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return CommandLine(
        static_cast<int>(arguments.size()), argv.data(), usage, { { "--threads", true }, { "--check" } }, 2, 1);
}

TEST(CommandLineTest, OptionsAndOperandsAreReadInAnyOrder)
{
    // Both "-" and "-3" count as plain text: "-" as an operand, and "-3" as the value after
    // --threads. A repeated option keeps every value, and value() returns the last.
    const CommandLine line = read({ "a", "--threads", "8", "-", "--check", "--threads", "-3" });
    EXPECT_EQ(line.operands(), (std::vector<std::string> { "a", "-" }));
    EXPECT_TRUE(line.has("--check"));
    EXPECT_EQ(line.values("--threads"), (std::vector<std::string> { "8", "-3" }));
    EXPECT_EQ(line.value("--threads"), "-3");
    // This overload reads the text it is given. It returns 8 even though the option's last value,
    // -3, is outside 1 to 8 and would end the program.
    EXPECT_EQ(line.number("--threads", std::string("8"), 1, 8), 8);

    const CommandLine plain = read({ "a" });
    EXPECT_FALSE(plain.has("--check"));
    EXPECT_EQ(plain.value("--threads"), std::nullopt);
    EXPECT_EQ(plain.number("--threads", 4, 1, 8), 4);
}

TEST(CommandLineTest, HelpPrintsTheUsageAndEndsTheProgramWell)
{
    // Help ends the program with code 0 even after an unknown option earlier on the line, so it is
    // acted on before that option is reported.
    for (const char* help : { "--help", "-h" })
        EXPECT_EXIT(read({ "--bogus", help }), testing::ExitedWithCode(0), "") << help;
}

TEST(CommandLineTest, WhatTheProgramDoesNotTakeEndsItWithTheProblemAndTheUsage)
{
    const struct {
        std::vector<std::string> arguments;
        const char* problem;
    } cases[] = {
        { { "a", "--bogus" }, "unknown option --bogus" },
        { { "a", "-x" }, "unknown option -x" },
        { { "a", "--threads" }, "--threads needs a value" },
        { { "a", "b", "c" }, "unexpected argument c" },
        { {}, "missing argument" },
        { { "--check" }, "missing argument" },
    };
    // Each problem exits with code 2. Its message starts with the program's base name, not the
    // full path given as argv[0], and is followed by the usage text on the next line.
    for (const auto& c : cases)
        EXPECT_EXIT(
            read(c.arguments), testing::ExitedWithCode(2), std::string("^probe: ") + c.problem + "\nusage: probe ")
            << c.problem;
}

TEST(CommandLineTest, NumbersOutsideTheirRangeEndTheProgram)
{
    // Covers both ends of 1 to 8, trailing junk, empty text and a word. Each message quotes the
    // text exactly as given, including the empty one.
    for (const char* text : { "0", "9", "8x", "", "many" }) {
        const CommandLine line = read({ "a", "--threads", text });
        EXPECT_EXIT(line.number("--threads", 1, 1, 8), testing::ExitedWithCode(2),
            std::string("^probe: --threads takes a whole number from 1 to 8, not '") + text + "'")
            << text;
    }
}

} // namespace
