#pragma once
// Reads an ESC/POS job of raster images back into the picture the printer would
// print: ESC @, GS v 0 blocks, ESC d, GS V. Any other command is reported, so a
// job that a printer would misread does not decode.
#include <QByteArray>
#include <QImage>
#include <string>

namespace tms::escpos {

struct DecodedJob {
    bool initialised = false;  // began with ESC @
    int blocks = 0;            // GS v 0 commands
    int feedLines = 0;         // ESC d lines after the image
    bool cut = false;          // ended with GS V
    QImage image;              // Format_Mono, index 1 black; the blocks one under the other
    std::string error;         // empty when the whole job was understood
};

DecodedJob decode(const QByteArray& job);

}  // namespace tms::escpos
