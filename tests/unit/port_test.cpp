#include <gtest/gtest.h>

#include "shell/port.hpp"

using tw::shell::parse_server_port;

TEST(ServerPort, ParsesTheVariableOrFallsBackTo8877) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint16_t want;
    };
    const Case cases[] = {
        {std::nullopt, 8877},
        {"8080", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"0000000000000000000008080", 8080},
        {"65535", 65535},
        {"1", 1},
        {"0", 8877},  // nothing can be reached on port 0
        {"65536", 8877},
        {"99999999999999999999", 8877},
        {"-1", 8877},
        {" 8080", 8877},
        {"8080 ", 8877},
        {"8080\n", 8877},
        {"+", 8877},
        {"-", 8877},
        {"+-1", 8877},
        {"++1", 8877},
        {"", 8877},
        {"80a", 8877},
        {"\xd9\xa8\xd9\xa0", 8877},  // Arabic-Indic digits
        {"\xff\xfe", 8877},          // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_server_port(c.value), c.want) << (c.value ? *c.value : "<unset>");
}
