#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace sorvel::ui {

// Plays one animation once, 100 x 100 in the middle of a see-through layer
// that covers the whole window. The layer is a child of the window, not a
// window of its own: a see-through top-level window is drawn solid black
// where no compositor runs. While it shows it takes the pointer and the keys,
// as a modal dialog would; only its timer ends it.
class AnimationOverlay : public QWidget {
    Q_OBJECT
public:
    AnimationOverlay(const QString& animationPath, int durationMs, QWidget* host);

    QString animationPath() const { return path_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    void finish();

    QString path_;
    QPointer<QWidget> host_;
    QPointer<QWidget> focusBefore_;
};

// Shows the animation at path over the window for the given seconds.
AnimationOverlay* playAnimation(const QString& path, double seconds);

} // namespace sorvel::ui
