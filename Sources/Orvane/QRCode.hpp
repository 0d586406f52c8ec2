#pragma once

#include <optional>
#include <string>

#include <QImage>

namespace ov {

// The QR code of text's UTF-8 bytes at error correction level M, black modules on white with the
// quiet zone of four modules around them, each module scale x scale pixels. None when the text
// does not fit into a QR code.
std::optional<QImage> qrCode(const std::string& text, int scale = 8);

} // namespace ov
