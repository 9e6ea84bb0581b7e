#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::protocol {

// Request fields in insertion order; every value travels as text.
using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view API_PREFIX = "v2/api/apps/";
inline constexpr std::string_view PATH_USER_LOGIN = "v2/api/apps/userLogin";
inline constexpr std::string_view PATH_USER_CREATE = "v2/api/apps/userCreate";
inline constexpr std::string_view PATH_VERSION_INFO = "v2/api/apps/versionInfo";
inline constexpr std::string_view PATH_DATA_BASE = "v2/api/apps/dataBase";
inline constexpr std::string_view PATH_DATA = "v2/api/apps/data";
inline constexpr std::string_view PATH_DATA_CLASS_UPLOAD = "v2/api/apps/dataClassUpload";
inline constexpr std::string_view PATH_DATA_ITEM_UPLOAD = "v2/api/apps/dataItemUpload";
inline constexpr std::string_view PATH_DATA_FILE_UPLOAD = "v2/api/apps/dataFileUpload";
inline constexpr std::string_view PATH_UPLOAD = "upload/";
// Hardened accounts: the pre-sign-in answer with an address's derivation, and the two ends of the
// switch of an account from the original protection.
inline constexpr std::string_view PATH_USER_KDF = "v2/api/apps/userKdf";
inline constexpr std::string_view PATH_UPGRADE_BEGIN = "v2/api/apps/userUpgradeBegin";
inline constexpr std::string_view PATH_UPGRADE_COMMIT = "v2/api/apps/userUpgradeCommit";

// The Content-Type header every signed request and the file upload carry (a multipart boundary
// replaces it on form posts).
inline constexpr std::string_view REQUEST_CONTENT_TYPE = "application/json;charset:utf-8;";
inline constexpr std::string_view SIGN_HEADER = "SIGN";

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

// True when a sorts before b comparing UTF-16 code units (invalid UTF-8 falls back to bytes).
bool keyLessUtf16(std::string_view a, std::string_view b);

// Integer seconds of the Unix time, as the "ts" field carries it.
std::string timestampField(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Sets "ts" (replacing an earlier value, appending a new key at the end).
void addTimestamp(Fields& fields,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The text that is digested: values ordered by key (UTF-16 code units), then the secret.
std::string signedText(const Fields& fields, std::string_view secret);

// md5Hex of signedText.
std::string signFields(const Fields& fields, std::string_view secret);

// Constant-time comparison of the expected signature with the received one.
bool verifySignature(const Fields& fields, std::string_view secret, std::string_view received);

// Percent-encodes everything except unreserved characters (so "+" survives as %2B).
std::string percentEncode(std::string_view text);

// "k1=v1&k2=v2" in the map's order, each key and value percent-encoded.
std::string encodeQuery(const Fields& fields);

} // namespace sorvel::protocol
