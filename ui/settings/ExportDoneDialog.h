#pragma once

#include <QDialog>
#include <QFont>

namespace sorvel::ui {

// Tells where the export went: the path, at most three lines, with a button
// that copies it.
class ExportDoneDialog : public QDialog {
    Q_OBJECT
public:
    ExportDoneDialog(const QString& path, QWidget* parent);

    // Shows the dialog over its window; returns at once.
    void present();
    // text broken into lines of width, at most maxLines, the last one cut with
    // an ellipsis when the text goes on.
    static QString elideToLines(const QString& text, const QFont& font, int width, int maxLines);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace sorvel::ui
