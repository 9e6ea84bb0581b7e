/*
 * Builds a dialog around one read-only table, with the keys of a command in bold on the left and
 * its translated action on the right. The constructor does all the work: it gathers the rows in a
 * local array, fills the table from it, then fixes the column widths and measures the row heights,
 * in that order. The key lists come from the functions in ShortcutKeys.h, so a key changed there
 * changes here too. Texts are looked up once, while the dialog is built.
 */
#include "ShortcutsDialog.h"

#include "ShortcutKeys.h"
#include "Translations.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
constexpr int kWidth = 580;

// The platform's first key for a command: the others (Ctrl+Ins, F16 for
// copying) work too but would crowd the list.
QList<QKeySequence> first(const QList<QKeySequence>& keys) {
    // mid() on an empty list gives an empty list, so a command without a platform key gets an
    // empty cell, where first() would need at least one entry.
    return keys.mid(0, 1);
}

QString named(const char* templateKey, const char* valueKey) {
    // The value is itself a translation key, looked up before it goes in. A template without "{0}"
    // comes back unchanged.
    return app::tr(templateKey).replace(QStringLiteral("{0}"), app::tr(valueKey));
}
} // namespace

ShortcutsDialog::ShortcutsDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , table_(new QTableWidget(this)) {
    setObjectName(QStringLiteral("ShortcutsDialog"));
    setTitle(app::tr("keyboard_shortcuts"));
    // Equal limits fix the width at 580 + 56 = 636, which leaves 56 pixels beside the table.
    setMinimumWidth(kWidth + 56);
    setMaximumWidth(kWidth + 56);

    // The order here is the order on screen. Moving up and down share one row, built from the
    // first key of each.
    const std::pair<QList<QKeySequence>, QString> rows[] = {
        {first(keys::search()), app::tr("shortcut_search")},
        {keys::searchAll(), app::tr("search_all")},
        {first(keys::newItem()), app::tr("new_item")},
        {keys::newFolder(), app::tr("new_folder")},
        {keys::edit(), app::tr("shortcut_edit")},
        {first(keys::save()), app::tr("shortcut_save")},
        {keys::leave(), app::tr("shortcut_leave")},
        {first(keys::copyPassword()), named("copy_named", "password")},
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
    // Counted from the array, so a new command needs only a new entry above.
    table_->setRowCount(int(std::size(rows)));
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Read row by row with the arrow keys; nothing to choose.
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setShowGrid(false);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setStyleSheet(QStringLiteral("QTableWidget { background: transparent; }"
                                         "QTableWidget::item { padding: 3px 4px; }"));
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
    // Widths fixed before the rows are measured, so that wrapped actions get
    // the height they need; tall enough for every row, and it scrolls on a
    // screen too low for that.
    table_->setFixedWidth(kWidth);
    table_->resizeColumnToContents(0);
    // 16 pixels of air after the longest key text. If the column then measures 150, the actions
    // get 580 - 150 - 4 = 426.
    table_->setColumnWidth(0, table_->columnWidth(0) + 16);
    table_->setColumnWidth(1, kWidth - table_->columnWidth(0) - 4);
    table_->resizeRowsToContents();
    // Gives the arrow keys a row to start from.
    table_->setCurrentCell(0, 0);
    int height = 0;
    for (int r = 0; r < table_->rowCount(); ++r)
        height += table_->rowHeight(r);
    // 15 rows of 30 pixels ask for 454; rows of 34 would ask for 514 and are held at 480, the rest
    // being reached by scrolling.
    table_->setMinimumHeight(qMin(height + 4, 480));
    content()->addWidget(table_);

    connect(addButton(QStringLiteral("close"), app::tr("close"), std::nullopt, true), &QPushButton::clicked, this,
            &DialogFrame::cancel);
}

} // namespace sorvel::ui
