/*
 * Passes short user messages from code without windows to whichever handler is installed. The show
 * functions differ only in the kind they give to relay(), which calls the handler directly on the
 * caller's thread. Both handlers are plain globals without a lock.
 */
#include "NoticeRelay.h"

#include <utility>

namespace sorvel::app {

namespace {
NoticeHandler g_handler;
std::function<void()> g_dismissProgress;

void relay(NoticeKind kind, const QString& text) {
    if (g_handler)
        g_handler(kind, text);
}
} // namespace

// Both handlers are replaced together: leaving out the second argument clears an earlier dismissal
// handler.
void setNoticeHandler(NoticeHandler handler, std::function<void()> dismissProgress) {
    g_handler = std::move(handler);
    g_dismissProgress = std::move(dismissProgress);
}

void showSuccessNotice(const QString& text) {
    relay(NoticeKind::Success, text);
}
void showFailureNotice(const QString& text) {
    relay(NoticeKind::Failure, text);
}
void showProgressNotice(const QString& text) {
    relay(NoticeKind::Progress, text);
}
void showCornerNotice(const QString& text) {
    relay(NoticeKind::Corner, text);
}
void showCornerFailureNotice(const QString& text) {
    relay(NoticeKind::CornerFailure, text);
}
void dismissProgressNotice() {
    if (g_dismissProgress)
        g_dismissProgress();
}

} // namespace sorvel::app
