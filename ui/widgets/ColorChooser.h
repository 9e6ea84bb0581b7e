#pragma once

#include "DialogFrame.h"

#include <QColor>

#include <functional>

namespace sorvel::ui {

// Our own colour chooser: the standard swatches of the material colour
// families laid out by family, a preview of the current colour, confirm and
// cancel. Arrows move, Enter confirms, Escape cancels. Callers know only this
// interface: the folder dialogs, the item editor and the settings page.
class ColorChooser : public DialogFrame {
    Q_OBJECT
public:
    explicit ColorChooser(const QColor& start, QWidget* parent = nullptr);
    ~ColorChooser() override;

    // The colour chosen so far; after a cancel, the start colour.
    QColor color() const;

    // Opens the chooser over parent and hands done the result when it closes:
    // the confirmed colour, or the start colour when it was cancelled.
    static void choose(QWidget* parent, const QColor& start, std::function<void(const QColor&)> done);

    void done(int result) override;

private:
    struct Private;
    Private* d;
};

} // namespace sorvel::ui
