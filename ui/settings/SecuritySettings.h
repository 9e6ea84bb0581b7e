#pragma once

#include "TextBindings.h"

#include <QWidget>

class QCheckBox;
class QComboBox;

namespace sorvel::ui {

// The "Security" group of the settings: this computer's guards (clipboard clearing, idle lock,
// lock with the session, offline unlock), written to its preferences as soon as they change.
class SecuritySettings : public QWidget {
    Q_OBJECT
public:
    explicit SecuritySettings(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void fillChoices();

    TextBindings texts_;
    QComboBox* clipboard_ = nullptr;
    QComboBox* idle_ = nullptr;
    QCheckBox* session_ = nullptr;
    QCheckBox* offline_ = nullptr;
};

} // namespace sorvel::ui
