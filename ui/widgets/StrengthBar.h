#pragma once

#include <QWidget>

namespace sorvel::ui {

// A password's strength as a bar: a grey-bordered track with the filled part
// in red, yellow or green from the left. Used by the item view and the editor.
class StrengthBar : public QWidget {
    Q_OBJECT
public:
    explicit StrengthBar(QWidget* parent = nullptr);

    // Takes a strength from PasswordStrength::estimate.
    void setStrength(double strength);
    double strength() const { return strength_; }
    // The filled part's width and colour as drawn.
    double filledWidth() const;
    QColor fillColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    void updateAccessibleTexts();

    double strength_ = 0.0;
};

} // namespace sorvel::ui
