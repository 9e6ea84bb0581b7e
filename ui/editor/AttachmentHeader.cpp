/*
 * Builds the shared top row of an attachment panel and returns plain pointers to its parts. The
 * labels and buttons are children of panel, but the row has no owner until the caller adds it to a
 * layout. The texts are registered with the caller's TextBindings, so they can be set again after
 * a language change. All three buttons are created here; which of them show is left to the panel.
 */
#include "AttachmentHeader.h"

#include "Translations.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace sorvel::ui {

namespace {
const QColor BLUE = QColor::fromRgba(0xFF2196F3);

QPushButton* panelButton(const QString& name, Symbol symbol, QWidget* parent) {
    auto* button = new QPushButton(symbolIcon(symbol, BLUE, 18), QString(), parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}
} // namespace

AttachmentHeader AttachmentHeader::build(QWidget* panel, TextBindings& texts, const QString& prefix,
                                         Symbol symbol, Symbol newSymbol, const char* titleKey) {
    AttachmentHeader h;
    h.row = new QHBoxLayout;
    h.row->setSpacing(8);
    h.symbol = new QLabel(panel);
    h.symbol->setPixmap(symbolIcon(symbol, BLUE, 24).pixmap(24, 24));
    h.row->addWidget(h.symbol);
    auto* title = new QLabel(panel);
    title->setObjectName(prefix + QStringLiteral("_header"));
    QFont font = title->font();
    font.setWeight(QFont::Medium);
    title->setFont(font);
    texts.text(title, QString::fromLatin1(titleKey));
    h.row->addWidget(title);
    // The stretch takes the spare width and pushes the buttons to the far end.
    h.row->addStretch(1);
    h.newButton = panelButton(prefix + QStringLiteral("_new"), newSymbol, panel);
    h.editButton = panelButton(prefix + QStringLiteral("_edit"), Symbol::Edit, panel);
    h.deleteButton = panelButton(prefix + QStringLiteral("_delete"), Symbol::Trash, panel);
    texts.text(h.newButton, QString::fromLatin1(app::trKey("new")));
    texts.text(h.editButton, QString::fromLatin1(app::trKey("edit")));
    texts.text(h.deleteButton, QString::fromLatin1(app::trKey("delete")));
    for (QPushButton* b : {h.newButton, h.editButton, h.deleteButton})
        h.row->addWidget(b);
    // The picture's and the voice note's buttons would read alike: each says what it acts on.
    texts.custom([h, titleKey] {
        // The lambda holds a copy of h because the local is gone once build returns. titleKey is
        // kept as a bare pointer, so it must point to text that lives on, such as a literal.
        const std::pair<QPushButton*, const char*> named[] = {
            {h.newButton, app::trKey("new")}, {h.editButton, app::trKey("edit")}, {h.deleteButton, app::trKey("delete")}};
        for (const auto& [button, key] : named)
            button->setAccessibleName(app::tr("action_on")
                                          .replace(QStringLiteral("{0}"), app::tr(key))
                                          .replace(QStringLiteral("{1}"), app::tr(titleKey)));
    });
    return h;
}

} // namespace sorvel::ui
