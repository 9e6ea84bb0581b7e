#include "ShortcutsDialog.h"

#include "ShortcutKeys.h"
#include "Translations.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
QString named(const char* templateKey, const char* valueKey) {
    return app::tr(templateKey).replace(QStringLiteral("{0}"), app::tr(valueKey));
}
} // namespace

ShortcutsDialog::ShortcutsDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , table_(new QTableWidget(this)) {
    setObjectName(QStringLiteral("ShortcutsDialog"));
    setTitle(app::tr("keyboard_shortcuts"));
    setMaximumWidth(640);

    const std::pair<QList<QKeySequence>, QString> rows[] = {
        {keys::search(), app::tr("shortcut_search")},
        {keys::newItem(), app::tr("new_item")},
        {keys::newFolder(), app::tr("new_folder")},
        {keys::edit(), app::tr("shortcut_edit")},
        {keys::save(), app::tr("shortcut_save")},
        {keys::leave(), app::tr("shortcut_leave")},
        {keys::copyPassword(), named("copy_named", "password")},
        {keys::copyLogin(), named("copy_named", "login_name")},
        {keys::openLink(), app::tr("open_link")},
        {keys::trash(), app::tr("shortcut_trash")},
        {{keys::moveUp().first(), keys::moveDown().first()}, app::tr("shortcut_move")},
        {keys::lock(), app::tr("lock_user")},
        {keys::sync(), app::tr("sync_vault")},
        {keys::shortcutList(), app::tr("shortcut_list")},
    };
    table_->setObjectName(QStringLiteral("shortcutTable"));
    table_->setAccessibleName(app::tr("keyboard_shortcuts"));
    table_->setColumnCount(2);
    table_->setRowCount(int(std::size(rows)));
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setShowGrid(false);
    table_->setWordWrap(true);
    table_->setFrameShape(QFrame::NoFrame);
    QFont keyFont = table_->font();
    keyFont.setBold(true);
    int row = 0;
    for (const auto& [sequences, action] : rows) {
        auto* keyCell = new QTableWidgetItem(keys::allKeys(sequences));
        keyCell->setFont(keyFont);
        table_->setItem(row, 0, keyCell);
        table_->setItem(row, 1, new QTableWidgetItem(action));
        ++row;
    }
    table_->resizeColumnToContents(0);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table_->resizeRowsToContents();
    table_->setCurrentCell(0, 0);
    // Tall enough for every row where the screen allows; it scrolls otherwise.
    int height = 0;
    for (int r = 0; r < table_->rowCount(); ++r)
        height += table_->rowHeight(r);
    table_->setMinimumHeight(qMin(height + 4, 420));
    content()->addWidget(table_);

    connect(addButton(QStringLiteral("close"), app::tr("close"), std::nullopt, true), &QPushButton::clicked, this,
            &DialogFrame::cancel);
}

} // namespace sorvel::ui
