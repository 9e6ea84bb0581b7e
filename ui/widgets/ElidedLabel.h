#pragma once

#include <QLabel>

namespace sorvel::ui {

// A one-line plain-text label that ends in "…" when it has less room than its
// text needs, with the whole text in its tooltip then. text() stays whole.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // Whether the text is cut at the present width.
    bool isElided() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTip();
};

} // namespace sorvel::ui
