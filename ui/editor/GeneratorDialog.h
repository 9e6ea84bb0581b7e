#pragma once

#include "PasswordGenerator.h"
#include "widgets/DialogFrame.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;

namespace sorvel::ui {

class StrengthBar;

// Makes a new password for the editor: characters of the chosen classes, or
// words of the word list, previewed with their strength. "Use" hands it over;
// a click outside or Escape drops it.
class GeneratorDialog : public DialogFrame {
    Q_OBJECT
public:
    explicit GeneratorDialog(QWidget* parent);

    QString preview() const { return preview_; }
    // Draws a new password with the settings shown.
    void regenerate();

signals:
    void chosen(const QString& password);

private:
    passwords::SystemRandom random_;
    QString preview_;
    QRadioButton* characters_;
    QRadioButton* words_;
    QWidget* characterSettings_;
    QWidget* wordSettings_;
    QSpinBox* length_;
    QCheckBox* upper_;
    QCheckBox* lower_;
    QCheckBox* digits_;
    QCheckBox* symbols_;
    QCheckBox* avoidLookAlikes_;
    QSpinBox* wordCount_;
    QLineEdit* separator_;
    QLabel* previewLabel_;
    StrengthBar* strength_;
    QPushButton* use_;
};

} // namespace sorvel::ui
