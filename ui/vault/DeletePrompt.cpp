#include "DeletePrompt.h"

#include <QBoxLayout>
#include <QLabel>

namespace sorvel::ui {

namespace {
constexpr int kNameWidth = 360;
}

void addDeletePrompt(QWidget* owner, QVBoxLayout* column, const QString& question, int gap, QWidget* picture,
                     const QString& name) {
    auto* text = new QLabel(question, owner);
    text->setObjectName(QStringLiteral("question"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    QFont font = text->font();
    font.setPixelSize(16);
    text->setFont(font);
    // A wrapped label does not tell a top-level window how tall it gets; fix
    // its width so that the dialog makes room for every line.
    text->setFixedWidth(kNameWidth);
    text->setMinimumHeight(text->heightForWidth(kNameWidth));
    column->addWidget(text);
    column->addSpacing(gap);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(picture);
    auto* label = new QLabel(owner);
    label->setObjectName(QStringLiteral("name"));
    label->setTextFormat(Qt::PlainText);
    font.setPixelSize(18);
    label->setFont(font);
    const QString elided = QFontMetrics(font).elidedText(name, Qt::ElideRight, kNameWidth);
    label->setText(QLatin1Char(' ') + elided + QStringLiteral("   "));
    label->setAccessibleName(name);
    if (elided != name)
        label->setToolTip(name);
    row->addWidget(label, 1);
    column->addLayout(row);
}

} // namespace sorvel::ui
