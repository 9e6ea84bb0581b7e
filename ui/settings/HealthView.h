#pragma once

#include "PasswordHealth.h"
#include "TextBindings.h"

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace sorvel::ui {

// The password health report: the live items whose password is empty,
// common, weak, reused or old, one section each. Activating a row (a click,
// Enter) shows that item in the vault.
class HealthView : public QWidget {
    Q_OBJECT
public:
    explicit HealthView(QWidget* parent = nullptr);

    QTreeWidget* tree() const { return tree_; }
    // Reads the vault again and shows what it found.
    QCoro::Task<void> refresh();

signals:
    // A row was chosen: the item is selected in the vault, which should show.
    void itemChosen(qint64 folderId, qint64 itemId);
    void refreshed();

protected:
    void changeEvent(QEvent* event) override;

private:
    void showReport(const storage::HealthReport& report);

    TextBindings texts_;
    QLabel* summary_;
    QTreeWidget* tree_;
    std::optional<storage::HealthReport> report_;
    bool chosen_ = false;
};

} // namespace sorvel::ui
