#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace sorvel::ui {

// The folder name as the folder dialogs ask for it: an outlined one-line field
// with a folder symbol, a clear button and the error text under it.
class FolderNameField : public QWidget {
    Q_OBJECT
public:
    explicit FolderNameField(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    // An empty text hides the error line.
    void setError(const QString& text);
    QString error() const;
    QLineEdit* edit() const { return edit_; }
    // Puts the field into column under its caption, which leads to it.
    void addWithCaption(QVBoxLayout* column, const QString& caption);

    // True when a folder other than exceptId (-1 and 0 are the pseudo-folders)
    // in the folder list bears exactly this name.
    static bool nameTaken(const QString& name, std::optional<qint64> exceptId);

private:
    QLineEdit* edit_;
    QLabel* error_;
};

} // namespace sorvel::ui
