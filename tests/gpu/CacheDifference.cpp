// gpu_cache_difference DIR REFERENCE TOLERANCE: holds the frames a run left in its
// cache folder DIR (fmr_sim_cache_0000000000.bcf and on, up to the first missing)
// against those of REFERENCE, grid by grid: the largest difference over a grid's
// interior relative to the reference grid's largest magnitude, as the solver tests
// measure a device run against the CPU. Prints one line a frame with its worst grid;
// exit status 0 when every frame of DIR has its reference and stays within
// TOLERANCE, 1 otherwise (2 for a usage error).

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "runtime/Exception.h"
#include "runtime/FloatGrid.h"
#include "sim/FieldFile.h"

namespace {

std::string framePath(const std::string& directory, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "/fmr_sim_cache_%010d.bcf", frame);
    return directory + name;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The frame's grids by type; throws fmr::Exception for a file that cannot be read.
std::map<int, fmr::FloatGrid> readFrame(const std::string& path) {
    fmr::FieldFile file;
    if (!file.openForReading(path.c_str())) throw fmr::Exception("a frame cannot be opened", "");
    std::map<int, fmr::FloatGrid> grids;
    fmr::FieldChunkHeader header;
    while (file.readChunk(header)) file.readFloatGrid(header, nullptr, grids[header.gridType]);
    return grids;
}

double relativeDifference(const fmr::FloatGrid& a, const fmr::FloatGrid& b) {
    if (!a.sameShape(b)) return HUGE_VAL;
    double diff = 0.0;
    double scale = 1e-30;
    for (std::uint32_t y = 1; y + 1 < a.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < a.nx; ++x) {
            const double p = a(x, y), q = b(x, y);
            if (std::isnan(p) != std::isnan(q)) return HUGE_VAL;
            diff = std::max(diff, std::fabs(p - q));
            scale = std::max(scale, std::fabs(q));
        }
    return diff / scale;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gpu_cache_difference DIR REFERENCE TOLERANCE\n");
        return 2;
    }
    const std::string directory = argv[1], reference = argv[2];
    const double tolerance = std::atof(argv[3]);
    int status = 0;
    try {
        int frame = 0;
        for (; exists(framePath(directory, frame)); ++frame) {
            if (!exists(framePath(reference, frame))) {
                std::printf("frame %d: not in %s\n", frame, reference.c_str());
                status = 1;
                continue;
            }
            const auto grids = readFrame(framePath(directory, frame));
            const auto expected = readFrame(framePath(reference, frame));
            double worst = grids.size() == expected.size() ? 0.0 : HUGE_VAL;
            int worstType = -1;
            for (const auto& [type, grid] : grids) {
                const auto found = expected.find(type);
                const double d =
                    found == expected.end() ? HUGE_VAL : relativeDifference(grid, found->second);
                if (!(d <= worst)) worstType = type;
                worst = std::max(worst, d);
            }
            std::printf("frame %d: %g (grid type %d)\n", frame, worst, worstType);
            if (!(worst <= tolerance)) status = 1;
        }
        if (frame == 0) {
            std::printf("no frames in %s\n", directory.c_str());
            status = 1;
        }
    } catch (const fmr::Exception& e) {
        std::printf("%s\n", e.message);
        return 1;
    }
    return status;
}
