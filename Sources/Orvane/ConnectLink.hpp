#pragma once

#include <string>

namespace ov {

// The link that hands this host to a phone or a partner: "orvane://connect?id=" + the formatted host
// ID + "&pin=" + a PIN or guest code. Both values are percent-encoded (every byte but the unreserved
// letters, digits, "-", ".", "_" and "~"), so that a PIN such as "12&34" or "1 2" stays one value;
// the usual six digits and the dashed ID read as they stand.
std::string connectLink(const std::string& hostID, const std::string& code);

} // namespace ov
