// Current user name: trailing NULs, the "Unknown" fallback, and the real lookup.
#include "ipc/user_name.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(UserName, FromLookupOutcomes) {
    struct Case {
        qel::Result<std::string> looked_up;
        std::string expected;
    };
    // The `s` suffix keeps embedded NULs: "abc\0\0"s holds five bytes, where a plain literal
    // converted to a string would stop at three. Only trailing NULs go, so "a\0b" stays whole, and
    // an all-NUL name becomes empty rather than "Unknown".
    const Case cases[] = {
        {"abc"s, "abc"},
        {"abc\0\0"s, "abc"},
        {"a\0b"s, "a\0b"s},
        {"\0\0\0"s, ""},
        {"caf\xc3\xa9"s, "caf\xc3\xa9"},
        {"caf\xe9"s, "Unknown"},  // not UTF-8
        {qel::Error("Null record"), "Unknown"},
        {qel::Error("Empty record"), "Unknown"},
        {qel::Error("Permission denied (os error 13)"), "Unknown"},
    };
    for (const auto& c : cases) {
        // The failure message picks value or error text by the outcome held, since a failed lookup
        // has no value.
        EXPECT_EQ(tarnwick::user_name_from_lookup(c.looked_up), c.expected)
            << (c.looked_up ? c.looked_up.value() : c.looked_up.error().text);
    }
}

TEST(UserName, CurrentUserIsTheEffectiveUsersLoginName) {
    const passwd* entry = ::getpwuid(::geteuid());
    // Fatal, because the next check dereferences `entry`.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(tarnwick::current_user_name(), entry->pw_name);
}

}  // namespace
