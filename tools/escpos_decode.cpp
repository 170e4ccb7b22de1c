// Turns a captured ESC/POS job into the PNG of what the printer prints:
// escpos_decode JOB OUT.png
#include <QFile>
#include <cstdio>

#include "EscPosDecode.h"

// Exits with 2 on a wrong call, 1 when reading, decoding or saving fails, and 0 once the picture
// is saved.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s JOB OUT.png\n", argv[0]);
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    auto job = tms::escpos::decode(in.readAll());
    // A job can decode without an error and still hold no raster, such as ESC @ alone; that is
    // reported as "no image".
    if (!job.error.empty() || job.image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", argv[1],
                     job.error.empty() ? "no image" : job.error.c_str());
        return 1;
    }
    // No format is given, so Qt picks it from the file name's suffix.
    if (!job.image.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: %dx%d dots, %d blocks, feed %d, %s\n", argv[2], job.image.width(),
                job.image.height(), job.blocks, job.feedLines, job.cut ? "cut" : "no cut");
    return 0;
}
