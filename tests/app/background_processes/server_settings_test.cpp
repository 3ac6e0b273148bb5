/*
 * Pins down which server addresses are accepted and how a stored setting overrides a built-in
 * default. A table of addresses runs through check_server_address, where a row names either the
 * URL expected back or a refusal. A separate test calls server_address before and after a value is
 * stored under its key, with the user-scope settings path pointed at a temporary directory.
 */
#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/background_processes/server_settings.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"

namespace {

using tandrel::app::check_server_address;

struct AddressCase {
    const char* text;
    const char* accepted_as;  // null: refused
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row prints its address
// text instead of the struct's raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ServerAddressRule : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressRule, HttpsEverywherePlainHttpOnlyOnThisComputer) {
    const auto& c = GetParam();
    const auto address = check_server_address(c.text, "servers/x");
    if (c.accepted_as) {
        EXPECT_TRUE(address.ok()) << address.error.toStdString();
        EXPECT_EQ(address.url.toString(), c.accepted_as);
    } else {
        EXPECT_FALSE(address.ok()) << c.text;
        // A refusal has to name the settings key it was given, here servers/x.
        EXPECT_TRUE(address.error.contains("servers/x"));
    }
}

// The second row loses its outer blanks and its trailing slash. 127.0.0.1.example.com is refused
// although it starts like a loopback address, so matching on the prefix alone would fail here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddressRule,
    ::testing::Values(AddressCase{"https://static.example.com", "https://static.example.com"},
                      AddressCase{" https://h.example.com/base/ ", "https://h.example.com/base"},
                      AddressCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                      AddressCase{"http://127.9.9.9", "http://127.9.9.9"},
                      AddressCase{"http://localhost:1", "http://localhost:1"},
                      AddressCase{"http://[::1]:81", "http://[::1]:81"},
                      AddressCase{"http://static.example.com", nullptr},
                      AddressCase{"http://10.0.0.1", nullptr},
                      AddressCase{"http://127.0.0.1.example.com", nullptr},
                      AddressCase{"ftp://static.example.com", nullptr},
                      AddressCase{"file:///tmp", nullptr}, AddressCase{"", nullptr},
                      AddressCase{"https://", nullptr},
                      AddressCase{"https://h.example.com/?a=1", nullptr},
                      AddressCase{"https://user:pw@h.example.com", nullptr}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ServerAddressSetting, AbsentKeyTakesTheDefaultAndAPresentOneWins) {
    tandrel::test::application();
    tandrel::test::TempDir dir;
    // Affects only QSettings objects created afterwards, so it has to come before the first
    // lookup.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(dir.path()));
    EXPECT_EQ(tandrel::app::server_address("servers/a", "https://default.example.com").url,
              QUrl("https://default.example.com"));
    // The temporary object is destroyed at the end of this statement, which writes the value out
    // before the next lookup. The stored trailing slash is gone from the result.
    QSettings("Zentrik", "Tandrel").setValue("servers/a", "https://mirror.example.com/");
    EXPECT_EQ(tandrel::app::server_address("servers/a", "https://default.example.com").url,
              QUrl("https://mirror.example.com"));
}

}  // namespace
