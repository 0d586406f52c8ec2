#include "Orvane/ConnectLink.hpp"

#include <QByteArray>

namespace ov {

namespace {

std::string percentEncoded(const std::string& text) {
    return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
}

} // namespace

std::string connectLink(const std::string& hostID, const std::string& code) {
    return "orvane://connect?id=" + percentEncoded(hostID) + "&pin=" + percentEncoded(code);
}

} // namespace ov
