/*
 * Finds bidirectional controls by decoding UTF-8 at a byte offset, and uses that one detector both
 * to test a text and to escape it for the log. Escaping tries the detector first at each position
 * and then treats the byte alone.
 */
#include "protocol/LogText.h"

#include <cstdio>

namespace sorvel::protocol {

char32_t bidiControlAt(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t offset) {
        // Offsets past the end read as 0, so a sequence cut off by the end of the text matches
        // nothing.
        return index + offset < text.size() ? static_cast<unsigned char>(text[index + offset]) : 0;
    };
    if (byte(0) == 0xD8 && byte(1) == 0x9C)
        return 0x061C;
    if (byte(0) != 0xE2)
        return 0;
    // The lead byte E2 stands for 0x2000; E2 80 AE adds 0 and 0x2E and gives U+202E.
    const char32_t point = 0x2000 + ((byte(1) & 0x3F) << 6) + (byte(2) & 0x3F);
    if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80)
        return 0;
    const bool bidi = point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
                      (point >= 0x2066 && point <= 0x2069);
    return bidi ? point : 0;
}

bool containsBidiControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (bidiControlAt(text, i))
            return true;
    }
    return false;
}

std::string escapeControlCharacters(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        const auto byte = static_cast<unsigned char>(c);
        if (const char32_t bidi = bidiControlAt(message, i)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(bidi));
            out += escaped;
            // Skips the remaining bytes of the sequence, one for U+061C and two for the others;
            // the loop's own step takes the first.
            i += bidi == 0x061C ? 1 : 2;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace sorvel::protocol
