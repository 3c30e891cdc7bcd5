// Command-line parsing shared by the test tools.
#include "ToolOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

// Splits a command line into options and their string values, using a table that gives how many
// values each option takes. parse() fills the map that has(), values() and value() look in, so it
// has to run before them. The values stay text until the free functions below convert them; these
// return nothing unless the whole text is well formed and in range. The list, size and ratio
// parsers cut the text at separators and pass each piece to the number parsers.
ToolOptions::ToolOptions(std::map<std::string, int> arity) : arity_(std::move(arity)) {}

bool ToolOptions::parse(int argc, char** argv, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto entry = arity_.find(option);
        if (entry == arity_.end()) {
            error = "unknown option " + option;
            return false;
        }
        if (given_.count(option) != 0) {
            error = option + " given twice";
            return false;
        }
        std::vector<std::string> values;
        for (int k = 0; k < entry->second; ++k) {
            if (i + 1 >= argc) {
                error = option + " needs " + std::to_string(entry->second) + " value(s)";
                return false;
            }
            // Taken without looking at it, so a value may begin with a dash, as a negative number
            // does.
            values.emplace_back(argv[++i]);
        }
        // Stored only once all its values are present; options read before an error stay stored.
        given_.emplace(option, std::move(values));
    }
    return true;
}

bool ToolOptions::has(const std::string& option) const { return given_.count(option) != 0; }

const std::vector<std::string>& ToolOptions::values(const std::string& option) const
{
    // Static, so the reference returned for an absent option stays valid after the call.
    static const std::vector<std::string> none;
    const auto it = given_.find(option);
    return it == given_.end() ? none : it->second;
}

std::optional<std::string> ToolOptions::value(const std::string& option) const
{
    const auto& v = values(option);
    // Empty both for an absent option and for one that takes no values; has() tells them apart.
    if (v.empty())
        return std::nullopt;
    return v.front();
}

std::optional<long long> parseInteger(const std::string& text, long long min, long long max)
{
    if (text.empty())
        return std::nullopt;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "12x", and text with no digits at all.
    if (errno != 0 || end != text.c_str() + text.size() || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<double> parseNumber(const std::string& text, double min, double max)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // NaN compares false against both bounds, so the range test alone would let it through.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<std::vector<double>> parseNumberList(const std::string& text, double min, double max)
{
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // After the last comma the length is huge and substr stops at the end of the text. An
        // empty piece fails, so "1,,2" and "1," are refused.
        const auto v = parseNumber(text.substr(start, comma - start), min, max);
        if (!v)
            return std::nullopt;
        out.push_back(*v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::pair<int, int>> parseSize(const std::string& text, int max)
{
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    const auto w = parseInteger(text.substr(0, x), 1, max);
    // A second x lands in this piece and fails there: "640x480x2" leaves "480x2".
    const auto h = parseInteger(text.substr(x + 1), 1, max);
    if (!w || !h)
        return std::nullopt;
    return std::make_pair(int(*w), int(*h));
}

std::optional<std::pair<int, int>> parseRatio(const std::string& text)
{
    const std::size_t slash = text.find('/');
    // Without a slash this is the whole text and the denominator becomes 1, so "25" gives 25/1.
    // The ratio is not reduced, and the upper bound keeps both parts within int.
    const auto n = parseInteger(text.substr(0, slash), 1, 1000000000);
    const auto d = slash == std::string::npos ? std::optional<long long>(1)
                                              : parseInteger(text.substr(slash + 1), 1, 1000000000);
    if (!n || !d)
        return std::nullopt;
    return std::make_pair(int(*n), int(*d));
}
