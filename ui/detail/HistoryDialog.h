#pragma once

#include "ItemHistory.h"
#include "TextBindings.h"
#include "widgets/DialogFrame.h"

#include <QCoroTask>
#include <QList>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;
class QWidget;

namespace sorvel::ui {

// The earlier versions of one item kept on this computer: a list (when each
// was replaced, why, what differs from now) and the chosen version's values,
// read-only with the password hidden, with a button that makes it current.
class HistoryDialog : public DialogFrame {
    Q_OBJECT
public:
    HistoryDialog(qint64 itemId, QWidget* parent);

    // Opens the dialog for the item and reads its versions.
    static HistoryDialog* showFor(qint64 itemId, QWidget* parent);

    QListWidget* list() const { return list_; }
    QPushButton* restoreButton() const { return restore_; }

signals:
    // The versions were read (or reading them failed).
    void loaded();
    // A version became the item's current values.
    void restored();

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> load();
    QCoro::Task<void> restoreChosen();
    void showChosen();
    void updatePassword();

    qint64 itemId_;
    TextBindings texts_;
    QList<storage::ItemVersion> versions_;
    QListWidget* list_;
    QLabel* status_;
    QWidget* values_;
    QList<std::pair<const char*, QLabel*>> fields_;
    QLabel* password_ = nullptr;
    QToolButton* passwordToggle_ = nullptr;
    bool passwordShown_ = false;
    QPushButton* restore_;
    bool busy_ = false;
};

// The items another computer deleted whose history is kept here; choosing
// one opens its history.
class DeletedElsewhereDialog : public DialogFrame {
    Q_OBJECT
public:
    explicit DeletedElsewhereDialog(QWidget* parent);
    static DeletedElsewhereDialog* showFor(QWidget* parent);
    QListWidget* list() const { return list_; }

signals:
    void loaded();

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> load();
    void open(QListWidgetItem* row);

    TextBindings texts_;
    QListWidget* list_;
    QLabel* status_;
};

} // namespace sorvel::ui
