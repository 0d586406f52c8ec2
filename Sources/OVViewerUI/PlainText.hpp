#pragma once

#include <QString>

class QMessageBox;

namespace ov {

// Texts that come from outside (a host's display and window names, a server's error codes and
// close reasons, a release's notes, a neighbour's advertised name) are shown as the text itself.
// Qt reads a text that looks like markup as rich text, where a tag is drawn and a link can open
// the browser, and reads "&" in a menu item or button as the mark of a shortcut key.
namespace PlainText {

// Every label of box, its informative text included (which QMessageBox::setTextFormat does not
// reach), shows its text as given. Call once the texts are set.
void apply(QMessageBox& box);
// For setToolTip, which has no text format of its own: markup that shows text as given, line
// breaks kept.
QString toolTip(const QString& text);
// For the text of a menu item or a button: every "&" stands for itself.
QString literalAmpersands(const QString& text);

} // namespace PlainText
} // namespace ov
