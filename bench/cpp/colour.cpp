// Times the module's two colour conversions (each implementation the CPU supports, and the
// public functions) beside libyuv's nearest ones and a memcpy of (input + output) / 2 bytes.
// Two ways each: cold, a distinct input frame each call from a ring of frames twice the size
// of the last-level cache (as video comes), and warm, the same frame again and again; the
// output goes to one buffer, as in the module (its send image and receive buffer). The candidates
// take turns within each round. Prints the cache sizes, then one line per conversion, size,
// way and candidate: direction width height way candidate ns/frame of each round.
#include "../../av/colour.hpp"
#include "../../av/colour_paths.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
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
        for (size_t slots : {ring_slots, size_t(1)}) {
            const char *way = slots > 1 ? "cold" : "warm";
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
                {"libyuv", [&](size_t s) { libyuv::RAWToI420(rgb[s], w * 3, yo, w, uo, w / 2, vo, w / 2, w, h); }, {}},
                {"memcpy", copy, {}},
                {"drellum", send_with(rgb_to_i420), {}},
            };
            std::vector<Candidate> receive = {
                {"libyuv", [&](size_t s) { libyuv::I420ToRAW(y[s], w, u[s], w / 2, v[s], w / 2, out, w * 3, w, h); },
                 {}},
                {"memcpy", copy, {}},
                {"drellum", receive_with(i420_to_rgb), {}},
            };
            for (const colour::Path &path : colour::paths())
                if (path.supported()) {
                    send.push_back({path.name, send_with(path.rgb_to_i420), {}});
                    receive.push_back({path.name, receive_with(path.i420_to_rgb), {}});
                }
            measure("rgb_to_i420", w, h, way, send, slots, rounds, reps);
            measure("i420_to_rgb", w, h, way, receive, slots, rounds, reps);
        }
    }
    return 0;
}
