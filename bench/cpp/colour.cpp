// Times the module's two colour conversions (each implementation the CPU supports, and the
// public functions) beside libyuv's nearest ones and a memcpy of (input + output) / 2 bytes.
// Two ways each: cold, a distinct input frame each call from a ring of frames twice the size
// of the last-level cache (as video comes), and warm, the same frame again and again; the
// output goes to one buffer, as in the module (its send image and receive buffer). The candidates
// take turns within each round. Prints the cache sizes, then one line per conversion, size,
// way and candidate: direction width height way candidate ns/frame of each round (a way named
// cold@THRESHOLD ran with the large-frame threshold forced). The receiving
// side also as its handler gets a frame: converted into a new bytes object (the module's own
// rgb_frame_bytes), and, for comparison, converted into a buffer and then copied into one. On
// distinct frames also the input alone read once ("read"), the floor of a conversion.
#include "../../av/colour.hpp"
#include "../../av/colour_paths.hpp"
#include "../../av/received.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/cpu_id.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
    std::string name;
    std::function<void(size_t)> run;  // on the frame of that ring slot
    std::vector<double> ns;
};

struct Free {
    void operator()(uint8_t *p) const noexcept { std::free(p); }
};

// `slots` frames of `bytes` each, every one starting on a 64-byte boundary.
struct Ring {
    size_t stride;
    std::unique_ptr<uint8_t, Free> data;
    Ring(size_t bytes, size_t slots)
        : stride((bytes + 63) / 64 * 64),
          data(static_cast<uint8_t *>(std::aligned_alloc(64, stride * slots)))
    {
        if (!data)
            std::abort();
    }
    uint8_t *operator[](size_t slot) const { return data.get() + slot * stride; }
};

// Each candidate once per round, `reps` calls timed together, in turn. Cold: each call takes
// the next slot of the ring, shared by the candidates, so that every frame was last touched a
// whole ring ago; warm: slot 0 always.
void measure(const char *direction, int w, int h, const char *way, std::vector<Candidate> &candidates,
             size_t slots, int rounds, int reps)
{
    size_t next = 0;
    const auto slot = [&] { return slots > 1 ? next++ % slots : 0; };
    for (Candidate &c : candidates)
        for (size_t i = 0; i < slots; ++i)
            c.run(slot());  // warm the code, and bring every page of the ring in
    for (int r = 0; r < rounds; ++r)
        for (Candidate &c : candidates) {
            auto start = Clock::now();
            for (int i = 0; i < reps; ++i)
                c.run(slot());
            std::chrono::duration<double, std::nano> took = Clock::now() - start;
            c.ns.push_back(took.count() / reps);
        }
    for (const Candidate &c : candidates) {
        std::printf("%s %d %d %s %s", direction, w, h, way, c.name.c_str());
        for (double ns : c.ns)
            std::printf(" %.0f", ns);
        std::printf("\n");
    }
}

volatile uint8_t sink;

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // "paths": also each vector path on distinct frames with the large-frame threshold forced
    // to 8 MiB, 16 MiB and 1 byte (every aligned frame streamed).
    const bool paths_too = argc > 2 && std::strcmp(argv[2], "paths") == 0;
    // libyuv with every instruction set it finds, and kept to those of each of the module's paths
    // (beside which it runs in the forced ways).
    const int yuv_all = libyuv::MaskCpuFlags(-1);
    // (The flags every libyuv release has: later ones dropped VPOPCNTDQ, which only its
    // population counts use.)
    constexpr int yuv_avx512 = libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                               libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 |
                               libyuv::kCpuHasAVX512VBITALG;
    const auto yuv_flags = [&](const char *path) {
        if (std::strcmp(path, "avx2") == 0)
            return yuv_all & ~yuv_avx512;
        if (std::strcmp(path, "ssse3") == 0 || std::strcmp(path, "avx") == 0)
            return yuv_all & ~(yuv_avx512 | libyuv::kCpuHasAVX2 | libyuv::kCpuHasFMA3 | libyuv::kCpuHasF16C |
                               (std::strcmp(path, "ssse3") == 0 ? libyuv::kCpuHasAVX : 0));
        return yuv_all;
    };
    Py_Initialize();
    const size_t cache = colour::last_level_cache_bytes();
    std::printf("cache %zu %ld %zu\n", cache, sysconf(_SC_LEVEL3_CACHE_SIZE), colour::large_frame_bytes());
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    std::mt19937 rng(1);
    for (auto [w, h] : sizes) {
        const size_t rgb_size = size_t(w) * h * 3, luma = size_t(w) * h, chroma = luma / 4;
        const size_t moved = (rgb_size + luma + 2 * chroma) / 2;
        // The input frames of the ring come to twice the cache (taken as 32 to 256 MiB), for either direction.
        const size_t ring_cache = std::clamp<size_t>(cache, size_t(32) << 20, size_t(256) << 20);
        const size_t ring_slots = std::max<size_t>(3, 2 * ring_cache / (luma + 2 * chroma));
        struct Way {
            size_t slots;
            std::string name;
            size_t large;  // the large-frame threshold forced, 0 for the CPU's own
        };
        std::vector<Way> ways = {{ring_slots, "cold", 0}, {1, "warm", 0}};
        if (paths_too)
            for (size_t large : {size_t(8) << 20, size_t(16) << 20, size_t(1)})
                ways.push_back({ring_slots, large == 1 ? "cold@streamed" : "cold@" + std::to_string(large >> 20) + "MiB",
                                large});
        for (const auto &[slots, way_name, large] : ways) {
            const char *way = way_name.c_str();
            colour::force_large_frame_bytes(large);
            // Inputs in the ring, outputs one of each.
            Ring rgb(rgb_size, slots), y(luma, slots), u(chroma, slots), v(chroma, slots), from(moved, slots);
            Ring rgb_out(rgb_size, 1), y_out(luma, 1), u_out(chroma, 1), v_out(chroma, 1), to(moved, 1);
            for (size_t s = 0; s < slots; ++s)
                for (auto [ring, n] : {std::pair{&rgb, rgb_size}, {&y, luma}, {&u, chroma}, {&v, chroma}, {&from, moved}})
                    for (size_t i = 0; i < n; ++i)
                        (*ring)[s][i] = uint8_t(rng());
            uint8_t *const out = rgb_out[0], *const yo = y_out[0], *const uo = u_out[0], *const vo = v_out[0];
            const int reps = std::max(1, int(100'000'000 / rgb_size));
            const auto copy = [&](size_t s) {
                std::memcpy(to[0], from[s], moved);
                sink = to[0][moved / 2];
            };
            const auto send_with = [&](decltype(::rgb_to_i420) *f) {
                return [&, f](size_t s) { f(rgb[s], w, h, yo, w, uo, w / 2, vo, w / 2); };
            };
            const auto receive_with = [&](decltype(::i420_to_rgb) *f) {
                return [&, f](size_t s) { f(y[s], w, u[s], w / 2, v[s], w / 2, w, h, out); };
            };
            std::vector<Candidate> send = {
                {"libyuv",
                 [&](size_t s) {
                     libyuv::SetCpuFlags(yuv_all);
                     libyuv::RAWToI420(rgb[s], w * 3, yo, w, uo, w / 2, vo, w / 2, w, h);
                 },
                 {}},
                {"memcpy", copy, {}},
                {"drellum", send_with(rgb_to_i420), {}},
            };
            std::vector<Candidate> receive = {
                {"libyuv",
                 [&](size_t s) {
                     libyuv::SetCpuFlags(yuv_all);
                     libyuv::I420ToRAW(y[s], w, u[s], w / 2, v[s], w / 2, out, w * 3, w, h);
                 },
                 {}},
                {"memcpy", copy, {}},
                {"drellum", receive_with(i420_to_rgb), {}},
                {"bytes",
                 [&](size_t s) {
                     Ref frame = rgb_frame_bytes(y[s], w, u[s], w / 2, v[s], w / 2, w, h);
                     sink = uint8_t(PyBytes_AS_STRING(frame.get())[0]);
                 },
                 {}},
                {"copied",
                 [&](size_t s) {
                     i420_to_rgb(y[s], w, u[s], w / 2, v[s], w / 2, w, h, out);
                     Ref frame{PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), Py_ssize_t(rgb_size))};
                     sink = uint8_t(PyBytes_AS_STRING(frame.get())[0]);
                 },
                 {}},
            };
            // The floor of either conversion on distinct frames: its input read once, a load per
            // 64-byte line, each line prefetched 8 KiB ahead as the AVX-512 rows do, nothing written.
            const auto read = [](const uint8_t *p, size_t n) {
                uint64_t sum = 0;
                for (size_t i = 0; i < n; i += 64) {
                    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + i + 8192), 0, 3);
                    uint64_t word;
                    std::memcpy(&word, p + i, sizeof word);
                    sum ^= word;
                }
                sink = uint8_t(sum);
            };
            if (slots > 1 && !large) {
                send.push_back({"read", [&, read](size_t s) { read(rgb[s], rgb_size); }, {}});
                receive.push_back({"read",
                                   [&, read](size_t s) {
                                       read(y[s], luma);
                                       read(u[s], chroma);
                                       read(v[s], chroma);
                                   },
                                   {}});
            }
            if (large) {
                // Forced thresholds: each vector path, each beside libyuv kept to its instruction set.
                send.clear();
                receive.clear();
            }
            for (const colour::Path &path : colour::paths())
                if (path.supported() && !(large && std::strcmp(path.name, "scalar") == 0)) {
                    send.push_back({path.name, send_with(path.rgb_to_i420), {}});
                    receive.push_back({path.name, receive_with(path.i420_to_rgb), {}});
                    if (!large)
                        continue;
                    const int flags = yuv_flags(path.name);
                    send.push_back({std::string("libyuv-") + path.name,
                                    [&, flags](size_t s) {
                                        libyuv::SetCpuFlags(flags);
                                        libyuv::RAWToI420(rgb[s], w * 3, yo, w, uo, w / 2, vo, w / 2, w, h);
                                    },
                                    {}});
                    receive.push_back({std::string("libyuv-") + path.name,
                                       [&, flags](size_t s) {
                                           libyuv::SetCpuFlags(flags);
                                           libyuv::I420ToRAW(y[s], w, u[s], w / 2, v[s], w / 2, out, w * 3, w, h);
                                       },
                                       {}});
                }
            measure("rgb_to_i420", w, h, way, send, slots, rounds, reps);
            measure("i420_to_rgb", w, h, way, receive, slots, rounds, reps);
        }
    }
    return 0;
}
