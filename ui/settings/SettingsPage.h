#pragma once

#include "TextBindings.h"

#include <QColor>
#include <QCoroTask>
#include <QWidget>

class QStackedWidget;
class QToolButton;

namespace sorvel::ui {

class HealthView;
class ImportView;
class SplitLayout;

// The settings: synchronise now, the default colour of new items and
// folders, the CSV export, the password health report and the version. A
// page of its own above the vault screen, closed by its back arrow.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kUnreadColor = 0xFF2196F3;

    explicit SettingsPage(QWidget* parent = nullptr);
    ~SettingsPage() override;

    QColor defaultColor() const { return defaultColor_; }
    SplitLayout* split() const { return split_; }
    HealthView* health() const { return health_; }
    ImportView* importView() const { return import_; }

signals:
    // The page wants to be closed (its back arrow).
    void backRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> readDefaultColor();
    void chooseDefaultColor();
    void startExport();
    void chooseImportFile();
    // The password health report in the right side, read afresh.
    void showHealth();
    void paintPaletteButton();

    TextBindings texts_;
    QColor defaultColor_ = QColor::fromRgba(kUnreadColor);
    bool colorRead_ = false;
    bool colorChosen_ = false;
    QToolButton* paletteButton_ = nullptr;
    SplitLayout* split_ = nullptr;
    QStackedWidget* right_ = nullptr;
    HealthView* health_ = nullptr;
    ImportView* import_ = nullptr;
};

} // namespace sorvel::ui
