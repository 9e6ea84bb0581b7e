#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace sorvel::app {

enum class NoticeKind { Success, Failure, Progress, Corner };

// A short message floating over the window: a dark rounded box with a picture
// (or the loading animation) and white text.
class NoticeBox : public QWidget {
    Q_OBJECT
public:
    NoticeBox(NoticeKind kind, const QString& text, QWidget* host);
    NoticeKind kind() const { return kind_; }
    QString text() const { return text_; }
    void place();
    void start();
    void dismiss();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPoint restingPosition() const;
    void fadeOut();
    void slideOutRight();

    NoticeKind kind_;
    QString text_;
    QWidget* host_;
    bool leaving_ = false;
};

// The window notices appear over. Set once at start-up; with no host the
// helpers only print to the debug console.
void setNoticeHost(QWidget* window);
QWidget* noticeHost();
// The notices on screen now (at most one, since each dismisses the others).
QList<NoticeBox*> visibleNotices();

void showSuccessNotice(const QString& text);
void showFailureNotice(const QString& text);
void showProgressNotice(const QString& text);
void showCornerNotice(const QString& text);
// Takes down a lasting progress notice, for when what it reports has ended
// out of sight.
void dismissProgressNotice();

} // namespace sorvel::app
