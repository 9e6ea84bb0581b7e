#pragma once

#include "NoticeRelay.h"

#include <QPointer>
#include <QString>
#include <QWidget>

namespace sorvel::app {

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

// The window notices appear over, and the relay's handler that puts them
// there. Set once at start-up.
void setNoticeHost(QWidget* window);
QWidget* noticeHost();
// The notices on screen now (at most one, since each dismisses the others).
QList<NoticeBox*> visibleNotices();

} // namespace sorvel::app
