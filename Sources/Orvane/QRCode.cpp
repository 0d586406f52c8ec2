#include "Orvane/QRCode.hpp"

#include <memory>

#include <qrencode.h>

namespace ov {

namespace {

constexpr int quietModules = 4;

struct QRcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::optional<QImage> qrCode(const std::string& text, int scale) {
    // Byte mode: the text is taken as its bytes, whatever they are.
    const std::unique_ptr<QRcode, QRcodeFree> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code || scale < 1) return std::nullopt;
    const int modules = code->width + 2 * quietModules;
    QImage image(modules * scale, modules * scale, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The low bit of each byte is the module's colour: 1 is black.
            if (!(code->data[y * code->width + x] & 1)) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* row = image.scanLine((y + quietModules) * scale + dy);
                std::fill_n(row + (x + quietModules) * scale, scale, uchar{0});
            }
        }
    }
    return image;
}

} // namespace ov
