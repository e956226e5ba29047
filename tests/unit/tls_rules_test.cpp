// The TLS module's pure rules: which protocol words are offered and which
// host names a certificate name covers (the 421 rule).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ral_oshen.h"

TEST(TlsRules, ProtocolWords)
{
    const struct {
        const char *word;
        int version;
    } cases[] = {
        {"TLSv1.2", 0x0303}, {"tlsv1.3", 0x0304}, {"TLSv1.1", 0}, {"TLSv1", 0},
        {"SSLv3", 0},        {"TLSv1.2+", 0},     {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tls_protocol_version(c.word), c.version) << c.word;
}

TEST(TlsRules, CertificateNameCoversHost)
{
    const struct {
        const char *cert_name;
        const char *host;
        bool covered;
    } cases[] = {
        {"www.example.org", "www.example.org", true},
        {"www.example.org", "WWW.Example.ORG", true},
        {"www.example.org", "www.example.org.", true}, // the root dot
        {"www.example.org", "example.org", false},
        {"www.example.org", "www.example.org.evil", false},
        {"www.example.org", "www.example.or", false},
        // A wildcard stands for exactly one leftmost label.
        {"*.example.org", "a.example.org", true},
        {"*.example.org", "A.EXAMPLE.org", true},
        {"*.example.org", "example.org", false},
        {"*.example.org", ".example.org", false},
        {"*.example.org", "a.b.example.org", false},
        {"*.example.org", "aexample.org", false},
        // Too wide a wildcard never matches.
        {"*.org", "example.org", false},
        {"*.", "a.", false},
        // A wildcard only as the whole leftmost label.
        {"w*.example.org", "www.example.org", false},
        {"", "", false},
        {"a", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tls_name_covers(c.cert_name, c.host), c.covered)
            << c.cert_name << " vs " << c.host;
}

TEST(TlsRules, ServerNameExtension)
{
    auto body = [](std::initializer_list<unsigned char> bytes) {
        return std::vector<unsigned char>(bytes);
    };
    const struct {
        const char *what;
        std::vector<unsigned char> bytes;
        const char *name; // NULL: refused
    } cases[] = {
        {"one host name", body({0, 6, 0, 0, 3, 'a', '.', 'b'}), "a.b"},
        {"a foreign entry first", body({0, 9, 7, 0, 0, 0, 0, 3, 'x', 'y', 'z'}), "xyz"},
        {"list longer than body", body({0, 7, 0, 0, 3, 'a', '.', 'b'}), nullptr},
        {"name past the end", body({0, 6, 0, 0, 4, 'a', '.', 'b'}), nullptr},
        {"empty name", body({0, 3, 0, 0, 0}), nullptr},
        {"NUL in name", body({0, 6, 0, 0, 3, 'a', 0, 'b'}), nullptr},
        {"no host name entry", body({0, 4, 1, 0, 1, 'a'}), nullptr},
        {"truncated", body({0}), nullptr},
    };
    for (const auto &c : cases) {
        const unsigned char *name = nullptr;
        size_t len = 0;
        const bool ok = tls_parse_sni(c.bytes.data(), c.bytes.size(), &name, &len);
        EXPECT_EQ(ok, c.name != nullptr) << c.what;
        if (ok && c.name) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(name), len), c.name) << c.what;
        }
    }
    // Longer than any host name: refused, the default certificate answers.
    std::vector<unsigned char> big(5 + 16384, 'a');
    const size_t n = big.size() - 5;
    big[0] = static_cast<unsigned char>((n + 3) >> 8);
    big[1] = static_cast<unsigned char>((n + 3) & 0xff);
    big[2] = 0;
    big[3] = static_cast<unsigned char>(n >> 8);
    big[4] = static_cast<unsigned char>(n & 0xff);
    const unsigned char *name = nullptr;
    size_t len = 0;
    EXPECT_FALSE(tls_parse_sni(big.data(), big.size(), &name, &len));
}

TEST(TlsRules, TicketKeyRotation)
{
    const int64_t hour = 3600, t0 = 1'800'000'000;
    const struct {
        int64_t created, now;
        bool due;
    } rotation[] = {
        {t0, t0, false},       {t0, t0 + hour - 1, false},
        {t0, t0 + hour, true}, {t0, t0 + 10 * hour, true}, // a long sleep: one new key, not ten
        {t0, t0 - 1, true}, // the clock went back behind the key's birth
    };
    for (const auto &c : rotation)
        EXPECT_EQ(tls_ticket_rotation_due(c.created, hour, c.now), c.due) << c.now - c.created;

    // A key decrypts for the ring's span, then its tickets mean a full handshake.
    const int64_t span = hour * tls_ticket_ring;
    EXPECT_TRUE(tls_ticket_key_usable(t0, hour, t0));
    EXPECT_TRUE(tls_ticket_key_usable(t0, hour, t0 + span - 1));
    EXPECT_FALSE(tls_ticket_key_usable(t0, hour, t0 + span));
    EXPECT_FALSE(tls_ticket_key_usable(t0, hour, t0 - 1));
    // Keys from a file have no age.
    EXPECT_TRUE(tls_ticket_key_usable(1, 0, t0));
}

TEST(TlsRules, SessionCacheSize)
{
    const struct {
        const char *text;
        int64_t bytes;
    } cases[] = {
        {"none", 0},       {"NONE", 0},
        {"8192", 8192},    {"512K", 512 * 1024},
        {"64m", 64 << 20}, {"1024M", 1LL << 30},
        {"8191", -1},      {"1025M", -1},
        {"2G", -1},        {"", -1},
        {"-1", -1},        {"12KB", -1},
        {"K", -1},         {"99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tls_parse_cache_size(c.text), c.bytes) << c.text;
}
