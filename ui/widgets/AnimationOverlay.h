#pragma once

#include <QDialog>
#include <QString>

namespace sorvel::ui {

// A modal, see-through dialog that plays one animation once, 100 x 100 in its
// middle. Neither Escape nor a click outside closes it: only its timer.
class AnimationOverlay : public QDialog {
    Q_OBJECT
public:
    AnimationOverlay(const QString& animationPath, int durationMs, QWidget* parent);

    QString animationPath() const { return path_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    QString path_;
    bool closing_ = false;
};

// Shows the animation at path over the window for the given seconds.
AnimationOverlay* playAnimation(const QString& path, double seconds);

} // namespace sorvel::ui
