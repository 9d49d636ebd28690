#pragma once
// The options and operands a tool or benchmark was started with, read before it does anything:
// --help or -h prints its usage and ends it with 0; an option it does not take, an option without
// its value or a wrong number of operands prints the problem and the usage on standard error and
// ends it with 2.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glintra::tools {

class CommandLine {
public:
    struct Option {
        std::string name; // with its dashes: "--threads"
        bool takesValue = false;
    };

    // usage: the whole text --help prints, starting with "usage: ".
    CommandLine(int argc, char** argv, std::string usage, std::vector<Option> options, size_t maxOperands = 0,
        size_t minOperands = 0)
        : usage_(std::move(usage))
    {
        const std::string_view path = argc > 0 ? argv[0] : "";
        program_ = std::string(path.substr(path.find_last_of('/') + 1));
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
                std::fputs(usage_.c_str(), stdout);
                std::exit(0);
            }
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument.size() < 2 || argument[0] != '-') {
                operands_.push_back(argument);
                continue;
            }
            const Option* option = find(options, argument);
            if (!option) fail("unknown option " + argument);
            if (!option->takesValue) {
                given_.emplace_back(argument, "");
            } else if (i + 1 < argc) {
                given_.emplace_back(argument, argv[++i]);
            } else {
                fail(argument + " needs a value");
            }
        }
        if (operands_.size() > maxOperands) fail("unexpected argument " + operands_[maxOperands]);
        if (operands_.size() < minOperands) fail("missing argument");
    }

    bool has(std::string_view name) const
    {
        for (const auto& [option, value] : given_)
            if (option == name) return true;
        return false;
    }

    // The value given last, as with most tools.
    std::optional<std::string> value(std::string_view name) const
    {
        std::optional<std::string> last;
        for (const auto& [option, value] : given_)
            if (option == name) last = value;
        return last;
    }

    std::vector<std::string> values(std::string_view name) const
    {
        std::vector<std::string> all;
        for (const auto& [option, value] : given_)
            if (option == name) all.push_back(value);
        return all;
    }

    // A whole number from low to high, or the end of the program with a message.
    long long number(std::string_view name, const std::string& text, long long low, long long high) const
    {
        char* end = nullptr;
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || parsed < low || parsed > high)
            fail(std::string(name) + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high)
                + ", not '" + text + "'");
        return parsed;
    }

    long long number(std::string_view name, long long fallback, long long low, long long high) const
    {
        const auto given = value(name);
        return given ? number(name, *given, low, high) : fallback;
    }

    const std::vector<std::string>& operands() const { return operands_; }

    [[noreturn]] void fail(const std::string& problem) const
    {
        std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), problem.c_str(), usage_.c_str());
        std::exit(2);
    }

private:
    static const Option* find(const std::vector<Option>& options, std::string_view name)
    {
        for (const Option& option : options)
            if (option.name == name) return &option;
        return nullptr;
    }

    std::string usage_;
    std::string program_;
    std::vector<std::pair<std::string, std::string>> given_;
    std::vector<std::string> operands_;
};

} // namespace glintra::tools
