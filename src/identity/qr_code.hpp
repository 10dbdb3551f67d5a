#pragma once
// QR codes drawn here (no outside service): the TOTP setup image of the admin API.
#include <string>

namespace qv::identity {

// A "data:image/png;base64," URL of a size x size grayscale PNG of the QR code of text (error
// correction M, a quiet zone of four modules, centred). Throws std::runtime_error when the text
// does not fit a QR code of that size.
std::string qr_code_data_url(const std::string& text, int size = 200);

}  // namespace qv::identity
