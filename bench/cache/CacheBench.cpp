// Frame cache codecs and field files.
//
//   codec/<raw|rle|predictive>/<field>/<encode|decode>: one thread, one grid of
//     1282x722 floats (a 1280x720 simulation with its ghost ring). Counters:
//     MBps = float bytes per second, ratio = raw size / encoded size.
//   frame/<write|read>/<codec>: one frame of five such fields written to or read
//     from a field file in a tmpfs directory (/dev/shm, else /tmp); the time per
//     iteration is the frame's latency.
//   frame/scan/<codec>/<n>: the render queue's check that the same frame's file is
//     frame 0 of the simulation (scanDiskCacheFrames over that one frame, no memo,
//     nothing known of the run: its chunk headers, sizes and trailers read, the
//     payloads passed over), to set against frame/read and a render (bench_render);
//     n frames in the folder (1, or 6: the check then reads the chunk headers of the
//     four frames after it too, for the run's grid set).
//
// Goals: run-length encode and decode >= 1000 MBps; predictive >= 100 MBps with
// ratio >= 1.5 on the smooth temperature field.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/DiskCacheScan.h"
#include "runtime/GridType.h"
#include "sim/BufferedFieldStream.h"
#include "sim/FieldCodec.h"
#include "sim/FieldFile.h"
#include "sim/FrameShape.h"

namespace {

constexpr std::uint32_t kWidth = 1282;
constexpr std::uint32_t kHeight = 722;

// Smoke density: a rising, widening plume with turbulent detail inside and exact
// zeros outside, as a smoke simulation leaves most of its domain.
fmr::FloatGrid smokeDensity() {
    fmr::FloatGrid g(kWidth, kHeight, 1);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        const double rise = double(y) / kHeight;  // row 0 at the top, source at the bottom
        const double halfWidth = 40.0 + 260.0 * (1.0 - rise);
        const double centre = kWidth * 0.5 + 60.0 * std::sin(6.0 * rise);
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const double d = (double(x) - centre) / halfWidth;
            float v = 0.0f;
            if (std::fabs(d) < 1.0 && rise > 0.15) {
                const double envelope = (1.0 - d * d) * (rise - 0.15);
                const double detail = 0.6 + 0.25 * std::sin(0.11 * x + 0.07 * y) +
                                      0.15 * std::sin(0.37 * x - 0.23 * y) * std::cos(0.05 * y);
                v = float(envelope * detail);
            }
            g(x, y) = v;
        }
    }
    return g;
}

// Temperature: ambient plus a hot, smooth blob and a gentle gradient.
fmr::FloatGrid smoothTemperature() {
    fmr::FloatGrid g(kWidth, kHeight, 1);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const double dx = (double(x) - 640.0) / 220.0, dy = (double(y) - 500.0) / 160.0;
            g(x, y) = float(290.0 + 900.0 * std::exp(-(dx * dx + dy * dy)) + 0.01 * double(y) +
                            4.0 * std::sin(0.01 * x) * std::cos(0.013 * y));
        }
    return g;
}

// Horizontal velocity of a few vortices in a weak shear flow.
fmr::FloatGrid velocityU() {
    const double vortices[][3] = {
        {300, 200, 900}, {800, 420, -1400}, {1000, 150, 700}, {500, 600, -500}};
    fmr::FloatGrid g(kWidth, kHeight, 1);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            double u = 0.5 * std::sin(0.004 * y);
            for (const auto& v : vortices) {
                const double ry = double(y) - v[1], rx = double(x) - v[0];
                u += -v[2] * ry / (rx * rx + ry * ry + 400.0);
            }
            g(x, y) = float(u);
        }
    return g;
}

fmr::FloatGrid whiteNoise() {
    fmr::FloatGrid g(kWidth, kHeight, 1);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = dist(rng);
    return g;
}

struct Field {
    const char* name;
    fmr::FloatGrid grid;
};

std::vector<Field>& fields() {
    static std::vector<Field> all = [] {
        std::vector<Field> f;
        f.push_back({"smoke", smokeDensity()});
        f.push_back({"temperature", smoothTemperature()});
        f.push_back({"velocity", velocityU()});
        f.push_back({"noise", whiteNoise()});
        return f;
    }();
    return all;
}

std::size_t encode(std::uint32_t codec, const fmr::FloatGrid& g, std::vector<std::uint8_t>& out) {
    switch (codec) {
        case fmr::FieldCodec::RunLength:
            return fmr::encodeFloatRLE(g, out.data());
        case fmr::FieldCodec::Predictive:
            return fmr::encodePredictiveFloat(g, out.data(), out.size());
        default:
            std::memcpy(out.data(), g.data, g.size() * 4);
            return g.size() * 4;
    }
}

void decode(std::uint32_t codec, const std::vector<std::uint8_t>& in, std::size_t length,
            fmr::FloatGrid& g) {
    switch (codec) {
        case fmr::FieldCodec::RunLength:
            fmr::decodeFloatRLE(in.data(), length, g);
            break;
        case fmr::FieldCodec::Predictive:
            fmr::decodePredictiveFloat(in.data(), length, g);
            break;
        default:
            std::memcpy(g.data, in.data(), length);
            break;
    }
}

void setCounters(benchmark::State& state, std::size_t floats, std::size_t encoded) {
    state.counters["MBps"] = benchmark::Counter(
        double(floats) * 4.0 * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["ratio"] = double(floats) * 4.0 / double(encoded);
}

void codecEncode(benchmark::State& state, std::uint32_t codec, const Field* field) {
    const fmr::FloatGrid& g = field->grid;
    std::vector<std::uint8_t> out(fmr::predictiveEncodedBound(g.size()));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode(codec, g, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, g.size(), bytes);
}

void codecDecode(benchmark::State& state, std::uint32_t codec, const Field* field) {
    const fmr::FloatGrid& g = field->grid;
    std::vector<std::uint8_t> in(fmr::predictiveEncodedBound(g.size()));
    const std::size_t bytes = encode(codec, g, in);
    fmr::FloatGrid back(g.nx, g.ny, g.nz);
    for (auto _ : state) {
        decode(codec, in, bytes, back);
        benchmark::DoNotOptimize(back.data);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(back.data, g.data, g.size() * 4) != 0 && codec != fmr::FieldCodec::RunLength)
        state.SkipWithError("decoded grid differs");
    setCounters(state, g.size(), bytes);
}

// ---- Frame files ---------------------------------------------------------------

const std::string& frameDirectory() {
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/fmr_bench_cache_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        return std::string(made ? made : base.c_str());
    }();
    return dir;
}

struct FrameFields {
    fmr::FloatGrid density = smokeDensity(), temperature = smoothTemperature(),
                   fuel = smokeDensity(), u = velocityU(), v = velocityU();
    std::pair<std::uint32_t, const fmr::FloatGrid*> list[5] = {
        {fmr::GridType::VelocityU, &u},
        {fmr::GridType::VelocityV, &v},
        {fmr::GridType::Temperature, &temperature},
        {fmr::GridType::Density, &density},
        {fmr::GridType::Fuel, &fuel}};
};

FrameFields& frameFields() {
    static FrameFields f;
    return f;
}

// The frame `frame` of a run at 25 frames a second.
std::size_t writeFrameFile(fmr::FieldFile& file, const std::string& path, std::uint32_t codec,
                           int frame = 12) {
    if (!file.openForWriting(path.c_str(), true)) return 0;
    const std::uint32_t reserved[3] = {0, 0, 0};
    std::size_t floats = 0;
    for (const auto& [type, grid] : frameFields().list) {
        file.writeFloatGrid(type, codec, double(frame), 25.0, 1.0, 25.0, reserved, *grid);
        floats += grid->size();
    }
    file.close();
    return floats;
}

long fileSize(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

void frameWrite(benchmark::State& state, std::uint32_t codec) {
    const std::string path = frameDirectory() + "/fmr_sim_cache_0000000000.bcf";
    fmr::FieldFile file;
    std::size_t floats = 0;
    for (auto _ : state) floats = writeFrameFile(file, path, codec);
    if (floats == 0) state.SkipWithError("cannot write the frame file");
    setCounters(state, floats, std::size_t(fileSize(path)));
    std::remove(path.c_str());
}

void frameRead(benchmark::State& state, std::uint32_t codec) {
    const std::string path = frameDirectory() + "/fmr_sim_cache_0000000001.bcf";
    fmr::FieldFile file;
    const std::size_t floats = writeFrameFile(file, path, codec);
    fmr::FloatGrid grids[8];
    for (auto _ : state) {
        if (!file.openForReading(path.c_str())) {
            state.SkipWithError("cannot open the frame file");
            break;
        }
        fmr::FieldChunkHeader header;
        std::uint32_t reserved[3];
        int i = 0;
        while (file.readChunk(header)) file.readFloatGrid(header, reserved, grids[i++ % 8]);
        file.close();
        benchmark::DoNotOptimize(grids[0].data);
    }
    setCounters(state, floats, std::size_t(fileSize(path)));
    std::remove(path.c_str());
}

// state.range(0): the frames in the folder (frame 0 and those after it, which the check
// of frame 0 reads as far as their chunk headers while the run's grid set is not known).
void frameScan(benchmark::State& state, std::uint32_t codec) {
    const std::string directory = frameDirectory() + "/scan";
    fmr::BufferedFieldStream<float> cache;  // removes its directory when it goes
    if (!cache.openCacheDirectory(directory.c_str(), true)) {
        state.SkipWithError("cannot open the cache directory");
        return;
    }
    cache.setFrameShape(fmr::FrameShape{kWidth - 2, kHeight - 2});
    fmr::FieldFile file;
    for (int frame = 0; frame < state.range(0); ++frame) {
        ByteBuffer path = ByteBuffer::fromText(directory);
        cache.frameFileName(path, frame);
        if (writeFrameFile(file, path.text(), codec, frame) == 0) {
            state.SkipWithError("cannot write the frame file");
            return;
        }
    }
    for (auto _ : state) {
        if (scanDiskCacheFrames(cache, 0, 0) != 1) {
            state.SkipWithError("the frame file does not count as cached");
            break;
        }
    }
}

const char* codecName(std::uint32_t codec) {
    return codec == fmr::FieldCodec::Raw         ? "raw"
           : codec == fmr::FieldCodec::RunLength ? "rle"
                                                 : "predictive";
}

int registerAll() {
    const std::uint32_t codecs[] = {fmr::FieldCodec::Raw, fmr::FieldCodec::RunLength,
                                    fmr::FieldCodec::Predictive};
    for (std::uint32_t codec : codecs) {
        for (const Field& f : fields()) {
            const std::string base = std::string("codec/") + codecName(codec) + "/" + f.name;
            benchmark::RegisterBenchmark((base + "/encode").c_str(), codecEncode, codec, &f)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((base + "/decode").c_str(), codecDecode, codec, &f)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (std::uint32_t codec : codecs) {
        benchmark::RegisterBenchmark((std::string("frame/write/") + codecName(codec)).c_str(),
                                     frameWrite, codec)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("frame/read/") + codecName(codec)).c_str(),
                                     frameRead, codec)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("frame/scan/") + codecName(codec)).c_str(),
                                     frameScan, codec)
            ->Arg(1)
            ->Arg(6)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(frameDirectory().c_str());
    return 0;
}
