#pragma once

#include "Icons.h"

#include <QDialog>
#include <QList>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sorvel::ui {

// The frame every small dialog of the program shares: a card with rounded
// corners, a title row (an optional symbol, the title, an optional close
// button), the content, and a row of buttons with symbols. A light dialog
// closes on a click outside it or Escape, with no result; a firm one closes
// only through its buttons.
//
// Results: accepted() ends with QDialog::Accepted ("OK"), the close button and
// a cancelling button with QDialog::Rejected ("Cancel"), a click outside or
// Escape with NoResult.
//
// Both kinds are dialog windows, not pop-up windows: the accessibility bus
// leaves pop-ups out of the application's windows, and input methods cannot
// always reach their fields. A light dialog therefore watches the clicks on
// the program's other windows itself: the first one closes it, and none of
// them reaches what lies beneath while it is open.
class DialogFrame : public QDialog {
    Q_OBJECT
public:
    enum class Dismiss { OnOutsideClick, OnlyByButtons };
    static constexpr int NoResult = 2;

    DialogFrame(Dismiss dismiss, QWidget* parent);

    // Shows the dialog centred over its window; returns at once. The dialog
    // deletes itself when it closes.
    void present();

    // Closes with the result "OK" or "Cancel".
    void acceptWithOk() { done(QDialog::Accepted); }
    void cancel() { done(QDialog::Rejected); }

protected:
    void setTitle(const QString& text, std::optional<Symbol> symbol = std::nullopt);
    // The close symbol at the right end of the title row; it cancels.
    QPushButton* addCloseButton();
    // Where a dialog puts its content, between the title row and the buttons.
    QVBoxLayout* content() const { return content_; }
    // A button with an optional symbol in the accent colour; a highlighted one
    // is filled with the accent colour and is the default for Enter.
    QPushButton* addButton(const QString& objectName, const QString& text,
                           std::optional<Symbol> symbol = std::nullopt, bool highlighted = false);
    QHBoxLayout* titleRow() const { return titleRow_; }
    // Makes chosen the highlighted button that Enter presses; the other
    // action buttons become plain.
    void setDefaultButton(QPushButton* chosen);
    // Sizes the dialog to its content and centres it on centre, kept wholly
    // on the screen: a dialog taller than the screen would put its title or
    // its buttons out of reach.
    void placeAround(const QPoint& centre);

    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    void styleButton(QPushButton* button, bool highlighted);
    // Whether widget lies in this dialog or in a window opened from it.
    bool holds(const QWidget* widget) const;

    Dismiss dismiss_;
    QHBoxLayout* titleRow_;
    QLabel* titleIcon_;
    QLabel* title_;
    QVBoxLayout* content_;
    QHBoxLayout* buttons_;
    QList<QPushButton*> actions_;
};

} // namespace sorvel::ui
