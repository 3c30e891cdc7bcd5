// One OSC message as the server reads and writes it: an address and its typed arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Plain data: any thread.
struct OscArgument {
    // What the server takes; every other OSC type is kept as Other so that a message carrying one
    // is refused with its reason rather than misread.
    enum class Type : uint8_t { Int, Float, String, True, False, Nil, Other };
    Type type = Type::Nil;
    int64_t integer = 0;  // Int (int32 and int64 on the wire)
    double number = 0.0;  // Float (float32 and float64 on the wire)
    std::string text;     // String (string and symbol on the wire)

    static OscArgument ofInt(int64_t value);
    static OscArgument ofFloat(double value);
    static OscArgument ofString(std::string value);
    static OscArgument ofBool(bool value);
    bool operator==(const OscArgument& other) const
    {
        return type == other.type && integer == other.integer && number == other.number && text == other.text;
    }
};

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
    bool operator==(const OscMessage& other) const
    {
        return address == other.address && arguments == other.arguments;
    }
};
