#pragma once

#include <QFont>
#include <QString>

class QLabel;

namespace ov {

// The text styles of the main window's two panels. Sizes are in pixels.
constexpr int captionPixels = 10;

QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal);
// The same in the first monospaced family the machine has (IDs, PINs, the partner's fields).
QFont monospaced(QFont font, int pixels, QFont::Weight weight = QFont::Normal);
// A small grey label above a field or a block.
QLabel* caption(const QString& text);

} // namespace ov
