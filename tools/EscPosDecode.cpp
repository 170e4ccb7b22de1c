/*
 * Walks the job once from front to back, matching a command at each position and stepping over it,
 * while raster rows gather in one buffer that becomes the image after the loop. An error ends the
 * walk, but rows accepted before it still make an image, so callers must check `error` first.
 */
#include "EscPosDecode.h"

#include <cstdio>
#include <vector>

namespace tms::escpos {

DecodedJob decode(const QByteArray& job) {
    DecodedJob out;
    const auto* b = reinterpret_cast<const unsigned char*>(job.constData());
    const size_t n = static_cast<size_t>(job.size());
    // -1 until the first raster block, whose width the later ones must match.
    int rowBytes = -1;
    std::vector<unsigned char> rows;  // all raster rows, rowBytes each
    auto fail = [&](const char* what, size_t at) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s at byte %zu", what, at);
        out.error = buf;
    };
    size_t i = 0;
    while (i < n && out.error.empty()) {
        // Tested before the commands, so even a valid one after the cut is an error.
        if (out.cut) {
            fail("data after the cut", i);
        } else if (b[i] == 0x1b && i + 1 < n && b[i + 1] == '@') {
            if (i != 0) fail("ESC @ inside the job", i);
            out.initialised = true;
            i += 2;
        } else if (b[i] == 0x1d && i + 7 < n && b[i + 1] == 'v' && b[i + 2] == '0') {
            if (b[i + 3] != 0) fail("scaled raster", i);
            // Low byte first: 72 and 0 give x = 72 bytes, a row of 576 dots.
            int x = b[i + 4] | b[i + 5] << 8, y = b[i + 6] | b[i + 7] << 8;
            size_t size = static_cast<size_t>(x) * static_cast<size_t>(y);
            if (out.feedLines) fail("raster after the feed", i);
            if (rowBytes >= 0 && x != rowBytes) fail("raster of another width", i);
            if (i + 8 + size > n) fail("raster block cut short", i);
            // Leaves before the copy below, which would read past the job when the block is cut
            // short.
            if (!out.error.empty()) break;
            rowBytes = x;
            rows.insert(rows.end(), b + i + 8, b + i + 8 + size);
            ++out.blocks;
            i += 8 + size;
        } else if (b[i] == 0x1b && i + 2 < n && b[i + 1] == 'd') {
            out.feedLines += b[i + 2];
            i += 3;
        } else if (b[i] == 0x1d && i + 2 < n && b[i + 1] == 'V') {
            // GS V m, and GS V m n for the feed-and-cut forms 65/66.
            bool withFeed = b[i + 2] == 65 || b[i + 2] == 66;
            if (withFeed && i + 3 >= n) fail("GS V cut short", i);
            out.cut = true;
            i += withFeed ? 4 : 3;
        } else {
            char what[48];
            std::snprintf(what, sizeof what, "unknown command 0x%02x", b[i]);
            fail(what, i);
        }
    }
    // Without raster data, or with rows of zero bytes, the image stays null and the division is
    // avoided.
    if (rowBytes > 0) {
        int height = static_cast<int>(rows.size() / static_cast<size_t>(rowBytes));
        out.image = QImage(rowBytes * 8, height, QImage::Format_Mono);
        out.image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
        // Copied row by row, as QImage pads its scan lines to four bytes and `rows` has no
        // padding.
        for (int y = 0; y < height; ++y)
            std::copy_n(rows.data() + static_cast<size_t>(y) * rowBytes, rowBytes,
                        out.image.scanLine(y));
    }
    return out;
}

}  // namespace tms::escpos
