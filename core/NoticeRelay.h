#pragma once

#include <QString>

#include <functional>

namespace sorvel::app {

enum class NoticeKind { Success, Failure, Progress, Corner, CornerFailure };

// Short messages for the user from code that knows nothing of windows. The
// window shows them as floating notices; a program without one decides for
// itself. With no handler set they go nowhere.
using NoticeHandler = std::function<void(NoticeKind kind, const QString& text)>;
// Replaces the handler; an empty one drops notices. Dismissal of a lasting
// progress notice has a handler of its own.
void setNoticeHandler(NoticeHandler handler, std::function<void()> dismissProgress = {});

void showSuccessNotice(const QString& text);
void showFailureNotice(const QString& text);
void showProgressNotice(const QString& text);
void showCornerNotice(const QString& text);
// A corner notice that reports a failure: the failure picture, never the tick.
void showCornerFailureNotice(const QString& text);
// Takes down a lasting progress notice, for when what it reports has ended
// out of sight.
void dismissProgressNotice();

} // namespace sorvel::app
