/*
 * Turns passwords, tokens and e-mail addresses into the forms the server keeps and compares, using
 * libsodium, OpenSSL and ICU. Password digests get slow, salted Argon2id, and hashing and
 * verifying share one process-wide set of slots. Tokens are already 32 random bytes, so one fast
 * SHA-256 is enough for them. Input that does not parse comes back as an empty optional or false,
 * while a library failure while hashing throws.
 */
#include "server/Credentials.h"

#include "protocol/LogText.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <semaphore>
#include <stdexcept>
#include <thread>

namespace sorvel::server {

namespace {

// Both limits are written into each hash string, and verification reads them from there, so
// changing them affects new hashes only.
constexpr unsigned long long OPS_LIMIT = 2;
constexpr size_t MEM_LIMIT = 19u * 1024u * 1024u;

// Each hash takes 19 MiB and a core for tens of milliseconds; a burst of sign-ins must not take
// all the memory or starve the other requests.
std::counting_semaphore<1024>& hashSlots() {
    // hardware_concurrency() may return 0, which becomes 2 slots; 8 cores give 8. The upper bound
    // matches the semaphore's template maximum, which the initial count must not exceed.
    static std::counting_semaphore<1024> slots(
        std::max(2u, std::min(1024u, std::thread::hardware_concurrency())));
    return slots;
}

// Blocks until a slot is free and gives it back on every exit, exceptions included. A copy would
// release the same slot twice and raise the limit.
struct SlotGuard {
    SlotGuard() { hashSlots().acquire(); }
    ~SlotGuard() { hashSlots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace

void Credentials::initialise() {
    // A repeated call returns 1, which is not an error; only a negative result is.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// A fresh random salt goes into every result, so one digest hashed twice gives different strings:
// compare with verifyPassword(), never by equality.
std::string Credentials::hashPassword(std::string_view digest) {
    SlotGuard slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, digest.data(), digest.size(), OPS_LIMIT, MEM_LIMIT,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("Out of memory while hashing a password");
    return out;
}

bool Credentials::verifyPassword(const std::string& hash, std::string_view digest) {
    SlotGuard slot;
    // A wrong digest, a malformed hash and a failed memory allocation all give false.
    return crypto_pwhash_str_verify(hash.c_str(), digest.data(), digest.size()) == 0;
}

std::string Credentials::newToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

// Unsalted on purpose of lookup: the same token gives the same 64 digits each time.
std::string Credentials::tokenHash(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(digest, length);
}

std::string Credentials::newUserGuid() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8, leaving 122 random
    // bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string Credentials::hmacSha256(std::string_view key, std::string_view message) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    // The multi-part calls accept a key of any length; the one-shot function requires exactly 32
    // bytes.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::string Credentials::base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::optional<std::string> Credentials::fromHex(std::string_view hex) {
    std::string bytes(hex.size() / 2, '\0');
    size_t length = 0;
    // Odd lengths such as "abc" fail first. With no end pointer, libsodium also fails on any
    // character it cannot consume. Empty text gives an empty string, not nullopt.
    if (hex.size() % 2 != 0 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(),
                       nullptr, &length, nullptr) != 0 ||
        length != bytes.size())
        return std::nullopt;
    return bytes;
}

bool Credentials::isCleanText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    // With no destination ICU only validates and measures, so valid non-empty text ends in a
    // buffer overflow status, which counts as success below.
    u_strFromUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

std::optional<std::string> Credentials::emailKey(std::string_view email) {
    // Bidirectional controls would let one address look like another.
    if (email.size() < 3 || email.size() > 254 || !isCleanText(email) || protocol::containsBidiControl(email))
        return std::nullopt;
    for (const char ch : email) {
        // Where char is signed, bytes from 0x80 up would be negative and be refused as control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F)
            return std::nullopt;
    }
    // The last "@" divides the address, so "a@b@c" passes while "@b" and "a@" do not.
    const auto at = email.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size())
        return std::nullopt;

    // Plain ASCII addresses (nearly all) lower-case the same way without the Unicode tables.
    if (std::all_of(email.begin(), email.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(email);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }

    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes; the extra one is for the terminator.
    std::u16string wide(email.size() + 1, u'\0');
    int32_t wideLength = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, email.data(),
                  static_cast<int32_t>(email.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // Full case mapping can lengthen a text (U+0130 becomes two code points).
    std::u16string lower(static_cast<size_t>(wideLength) * 3 + 1, u'\0');
    const int32_t lowerLength =
        u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wideLength, "", &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units.
    std::string out(static_cast<size_t>(lowerLength) * 3 + 1, '\0');
    int32_t outLength = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, lower.data(), lowerLength, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<size_t>(outLength));
    return out;
}

} // namespace sorvel::server
