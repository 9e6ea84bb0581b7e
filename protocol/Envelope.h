#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace sorvel::protocol {

using Json = nlohmann::ordered_json;

// The reply envelope of every service operation.
struct ApiResponse {
    std::optional<std::int64_t> errorCode;
    std::optional<std::string> errorMessage;
    std::optional<Json> data; // always an object when present

    // A non-zero (or absent) code together with a message; a code without a message counts as success.
    bool isServiceError() const { return (!errorCode || *errorCode != 0) && errorMessage.has_value(); }
};

// The code with which the service refuses a token it no longer takes
// (revoked, expired, or replaced by a newer sign-in of the same computer).
inline constexpr std::int64_t SESSION_ENDED_CODE = 2006;
// The code with which the service refuses a write that would take the account
// past one of its limits (rows, or attachment files and bytes).
inline constexpr std::int64_t QUOTA_EXCEEDED_CODE = 4001;
// The service does not know the request (an older service).
inline constexpr std::int64_t UNKNOWN_REQUEST_CODE = 1005;
// A hardened account refuses a sign-in in the original form (an older program).
inline constexpr std::int64_t UPDATE_REQUIRED_CODE = 2007;
// The account's protection was upgraded on another computer: this session's token is of an
// earlier generation, and the master password must be entered again.
inline constexpr std::int64_t PROTECTION_CHANGED_CODE = 2008;
// An upgrade was not switched because the account changed meanwhile, or its staging is incomplete.
inline constexpr std::int64_t UPGRADE_REFUSED_CODE = 2009;

// Reads "error_code" (integer or null), "error_message" (string or null) and "data" (object or null).
// Throws ProtocolError when the reply is not an object or a value has another type.
ApiResponse readEnvelope(const Json& reply);
// The same, moving "data" out of the reply instead of copying it.
ApiResponse readEnvelope(Json&& reply);

// {"error_code":0,"error_message":null,"data":data}
Json successEnvelope(Json data);

// {"error_code":code,"error_message":message,"data":null}
Json errorEnvelope(std::int64_t code, const std::string& message);

} // namespace sorvel::protocol
