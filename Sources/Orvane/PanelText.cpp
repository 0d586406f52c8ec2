#include "Orvane/PanelText.hpp"

#include <QLabel>
#include <QPalette>

namespace ov {

QFont sized(QFont font, int pixels, QFont::Weight weight) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont monospaced(QFont font, int pixels, QFont::Weight weight) {
    font = sized(std::move(font), pixels, weight);
    font.setFamilies({"DejaVu Sans Mono", "Liberation Mono", "monospace"});
    font.setStyleHint(QFont::Monospace);
    return font;
}

QLabel* caption(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(sized(label->font(), captionPixels));
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace ov
