#pragma once

#include <QLabel>

namespace sorvel::ui {

// A plain-text label that wraps at word boundaries and, where a word is wider
// than the room it has (a long password, a link, a token), anywhere inside it;
// so that no value can widen its pane. text() stays the value as typed.
class WrapAnywhereLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrapAnywhereLabel(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int layoutHeight(int width, QPainter* painter = nullptr) const;
};

} // namespace sorvel::ui
