#pragma once

#include <QColor>
#include <QIcon>

namespace ov {

// The small symbols of the main window, drawn in one colour so that they need no icon theme.
enum class Symbol { copy, qr, refresh, desktop, remote, power };

// The symbol at side x side pixels (drawn at twice that for sharp edges on dense screens too).
QIcon symbolIcon(Symbol symbol, const QColor& colour, int side = 16);

} // namespace ov
