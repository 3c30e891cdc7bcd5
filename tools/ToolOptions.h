// Command-line parsing shared by the test tools: "--name value..." options and typed value checks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Called from the tool's main thread only.
class ToolOptions {
public:
    // Maps each accepted option (with its leading "--") to the number of values it takes; 0 makes
    // it a flag.
    explicit ToolOptions(std::map<std::string, int> arity);

    // False with a message for an unknown option, a missing value or a repeated option.
    bool parse(int argc, char** argv, std::string& error);

    bool has(const std::string& option) const;
    // The values given for an option (empty for a flag or an option not given).
    const std::vector<std::string>& values(const std::string& option) const;
    // The first value of an option, or nothing when it was not given.
    std::optional<std::string> value(const std::string& option) const;

private:
    std::map<std::string, int> arity_;
    std::map<std::string, std::vector<std::string>> given_;
};

// Whole-string conversions: nothing on trailing junk, overflow or a value outside [min, max].
std::optional<long long> parseInteger(const std::string& text, long long min, long long max);
std::optional<double> parseNumber(const std::string& text, double min, double max);
// "F1,F2,..." with every entry in [min, max]; nothing if any entry is bad or the list is empty.
std::optional<std::vector<double>> parseNumberList(const std::string& text, double min, double max);
// "WxH" with both in [1, max].
std::optional<std::pair<int, int>> parseSize(const std::string& text, int max);
// "N/D" (or plain "N", meaning N/1) with both positive.
std::optional<std::pair<int, int>> parseRatio(const std::string& text);
