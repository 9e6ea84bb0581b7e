/*
 * Supplies the fixed text of each reply code, which ApiError uses when it is thrown without a
 * message and the HTTP front uses for the errors it answers itself.
 */
#include "server/ErrorCodes.h"

namespace sorvel::server {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* defaultMessage(ErrorCode code) {
    // Without a default label, compilers can warn when a new enumerator has no text here.
    switch (code) {
    case ErrorCode::BadRequest:
        return "The request could not be read.";
    case ErrorCode::BadSignature:
        return "The request signature is not valid.";
    case ErrorCode::MissingField:
        return "The request is missing a field.";
    case ErrorCode::BadField:
        return "The request has a field that is not valid.";
    case ErrorCode::BadRows:
        return "The upload was refused because a row is not valid.";
    case ErrorCode::UnknownRequest:
        return "The service does not know this request.";
    case ErrorCode::TooLarge:
        return "The request is too large.";
    case ErrorCode::AccountExists:
        return "An account with this e-mail address already exists.";
    // The wording leaves open which of the two was wrong.
    case ErrorCode::BadCredentials:
        return "The e-mail address or the password is wrong.";
    case ErrorCode::BadEmail:
        return "The e-mail address is not valid.";
    case ErrorCode::BadPassword:
        return "The password could not be read.";
    case ErrorCode::TooManyAttempts:
        return "Too many attempts. Please wait a minute and try again.";
    case ErrorCode::BadToken:
        return "Your session has ended. Please sign in again.";
    case ErrorCode::UpdateRequired:
        return "This account uses hardened protection. Please update Sorvel to sign in.";
    case ErrorCode::ProtectionChanged:
        return "This account's protection was upgraded on another computer. Please enter your master "
               "password again.";
    case ErrorCode::UpgradeRefused:
        return "No upgrade of this account is under way.";
    case ErrorCode::UnknownItem:
        return "The file belongs to an item that the service does not have.";
    case ErrorCode::BadFileName:
        return "The file name is not valid.";
    case ErrorCode::MissingFile:
        return "The request carries no file.";
    case ErrorCode::Internal:
        return "The service could not complete the request. Please try again later.";
    // The HTTP front sends this with status 503 and a Retry-After of one second.
    case ErrorCode::Busy:
        return "The service is busy. Please try again in a moment.";
    case ErrorCode::QuotaExceeded:
        return "The account has reached its storage limit on this service.";
    }
    // Reached only by a value outside the enumeration, such as 1999 cast to ErrorCode. The result
    // is therefore never null, which std::runtime_error could not take.
    return "The request could not be read.";
}

} // namespace sorvel::server
