/*
 * Prepares request fields for sending and checks their signatures. The digested text is the values
 * in key order with the secret at the end, and verification rebuilds it along the same path as
 * signing. The timestamp is a field like the others, so it has to be set before the fields are
 * signed. The query string keeps insertion order, independent of the sorted order used for the
 * digest.
 */
#include "protocol/Signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace sorvel::protocol {

namespace {

// Decodes UTF-8 into UTF-16 code units; returns false on malformed input.
bool toUtf16(std::string_view text, std::u16string& out) {
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > text.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length, this refuses overlong forms: C0 80 decodes to 0 with length
        // 2, below the 0x80 that two bytes must reach. Encoded surrogates and values above
        // U+10FFFF are refused too.
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper bits give 0xD83D and its lower ten bits
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

} // namespace

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

bool keyLessUtf16(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals UTF-16 order except between surrogate pairs and U+E000..U+FFFF, which
    // only texts with bytes of 0xEE or above can hold.
    const auto plain = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0xEE; });
    };
    if (plain(a) && plain(b))
        return a < b;
    // The two orders really differ here: U+1F600 begins with the unit 0xD83D and sorts before
    // U+E000, although its first byte F0 is greater than EE.
    std::u16string ua;
    std::u16string ub;
    if (!toUtf16(a, ua) || !toUtf16(b, ub))
        return a < b;
    return ua < ub;
}

std::string timestampField(std::chrono::system_clock::time_point now) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const double seconds = static_cast<double>(micros) * 0.000001;
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double
    // and no terminator, so result.ptr marks the end. A whole number has no dot, hence the test
    // below. The fraction is cut off, not rounded: 1700000000.75 becomes "1700000000".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (const auto dot = text.find('.'); dot != std::string::npos)
        text.resize(dot);
    return text;
}

void addTimestamp(Fields& fields, std::chrono::system_clock::time_point now) {
    const std::string ts = timestampField(now);
    // An existing "ts" keeps its position, and only the first one found is changed.
    for (auto& [key, value] : fields) {
        if (key == "ts") {
            value = ts;
            return;
        }
    }
    fields.emplace_back("ts", ts);
}

std::string signedText(const Fields& fields, std::string_view secret) {
    // Pointers spare copying the values; they stay valid because fields is not modified while they
    // are in use.
    std::vector<const std::pair<std::string, std::string>*> ordered;
    ordered.reserve(fields.size());
    for (const auto& entry : fields)
        ordered.push_back(&entry);
    // The sort is stable so that fields with equal keys keep their insertion order and the digest
    // stays reproducible.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* x, const auto* y) { return keyLessUtf16(x->first, y->first); });
    std::string text;
    // Keys and separators are left out: b=2, a=1 with the secret "s" gives "12s".
    for (const auto* entry : ordered)
        text += entry->second;
    text += secret;
    return text;
}

std::string signFields(const Fields& fields, std::string_view secret) {
    return md5Hex(signedText(fields, secret));
}

bool verifySignature(const Fields& fields, std::string_view secret, std::string_view received) {
    const std::string expected = signFields(fields, secret);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so a text of another length
    // must be turned away first. The comparison is by exact bytes, so upper-case digits do not
    // match.
    if (received.size() != expected.size())
        return false;
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned value is needed for the table lookups below, where a negative char would
        // give a negative index. The bytes C3 A9 come out as "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string encodeQuery(const Fields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // Works as the test for the first field because even an empty key and value leave a "=" in
        // the output.
        if (!out.empty())
            out.push_back('&');
        out += percentEncode(key);
        out.push_back('=');
        out += percentEncode(value);
    }
    return out;
}

} // namespace sorvel::protocol
