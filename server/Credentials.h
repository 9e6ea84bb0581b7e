#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvel::server {

// Account-side secrets and identifiers: Argon2id password hashes, session tokens, user GUIDs and
// the account key of an e-mail address.
class Credentials {
public:
    // Must run once before any other call.
    static void initialise();

    // Argon2id (libsodium) with t=2 and 19 MiB, the digest text as the password.
    static std::string hashPassword(std::string_view digest);
    static bool verifyPassword(const std::string& hash, std::string_view digest);

    // 256 random bits as 64 lower-case hexadecimal digits, and the hash that is stored instead.
    static std::string newToken();
    static std::string tokenHash(std::string_view token);

    // A random version 4 UUID, upper case.
    static std::string newUserGuid();

    // HMAC-SHA-256 of the message under the key: 32 bytes.
    static std::string hmacSha256(std::string_view key, std::string_view message);
    // Standard base64, with padding.
    static std::string base64(std::string_view bytes);
    // The bytes of a hexadecimal text; nothing when it is malformed.
    static std::optional<std::string> fromHex(std::string_view hex);

    // Full Unicode lower-casing, so that two spellings of one address name one account; nothing
    // when the text is not a plausible address (bad UTF-8, spaces, no "@", too long).
    static std::optional<std::string> emailKey(std::string_view email);

    // Valid UTF-8 without NUL characters.
    static bool isCleanText(std::string_view text);
};

} // namespace sorvel::server
