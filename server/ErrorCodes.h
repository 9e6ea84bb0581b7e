#pragma once

#include <stdexcept>
#include <string>

namespace sorvel::server {

// Codes of the reply envelope; each message is fit to be shown to the user as it stands.
enum class ErrorCode : int {
    BadRequest = 1000,
    BadSignature = 1001,
    MissingField = 1002,
    BadField = 1003,
    BadRows = 1004,
    UnknownRequest = 1005,
    TooLarge = 1006,
    AccountExists = 2001,
    BadCredentials = 2002,
    BadEmail = 2003,
    BadPassword = 2004,
    TooManyAttempts = 2005,
    BadToken = 2006,
    UpdateRequired = 2007,
    ProtectionChanged = 2008,
    UpgradeRefused = 2009,
    UnknownItem = 3001,
    BadFileName = 3002,
    MissingFile = 3003,
    Internal = 5000,
    Busy = 5001,
    QuotaExceeded = 4001,
};

// The fixed message of a code (codes whose message names a field build their own).
const char* defaultMessage(ErrorCode code);

// A refused request: the envelope's code and message.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(ErrorCode code)
        : std::runtime_error(defaultMessage(code))
        , code_(code) {}
    ApiError(ErrorCode code, const std::string& message)
        : std::runtime_error(message)
        , code_(code) {}
    ErrorCode code() const { return code_; }

private:
    ErrorCode code_;
};

} // namespace sorvel::server
