#pragma once

#include <stdexcept>
#include <string>

namespace sorvel::sync {

// A failure the synchronisation raises itself (the manifest could not be had,
// nobody is signed in, a step did not go through). Its text is shown as
// "Exception: " and the message.
class SyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A pass whose steps ran but did not all go through. The user is told so in
// a short sentence; which steps failed goes to the log.
class SyncIncomplete : public SyncError {
public:
    using SyncError::SyncError;
};

} // namespace sorvel::sync
