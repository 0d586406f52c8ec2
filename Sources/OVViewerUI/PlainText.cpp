#include "OVViewerUI/PlainText.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

namespace ov::PlainText {

void apply(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

QString toolTip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

QString literalAmpersands(const QString& text) {
    QString out = text;
    return out.replace('&', "&&");
}

} // namespace ov::PlainText
