// Times the module's two colour conversions (each implementation the CPU supports, and the
// public functions) beside libyuv's nearest ones and a memcpy of (input + output) / 2 bytes.
// The candidates take turns within each round. Prints one line per conversion, size and
// candidate: direction width height candidate ns/frame of each round.
#include "../../av/colour.hpp"
#include "../../av/colour_paths.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
    std::string name;
    std::function<void()> run;
    std::vector<double> ns;
};

// Each candidate once per round, `reps` calls timed together, in turn.
void measure(const char *direction, int w, int h, std::vector<Candidate> &candidates, int rounds, int reps)
{
    for (Candidate &c : candidates)
        c.run();  // warm
    for (int r = 0; r < rounds; ++r)
        for (Candidate &c : candidates) {
            auto start = Clock::now();
            for (int i = 0; i < reps; ++i)
                c.run();
            std::chrono::duration<double, std::nano> took = Clock::now() - start;
            c.ns.push_back(took.count() / reps);
        }
    for (const Candidate &c : candidates) {
        std::printf("%s %d %d %s", direction, w, h, c.name.c_str());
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
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    std::mt19937 rng(1);
    for (auto [w, h] : sizes) {
        const size_t rgb_size = size_t(w) * h * 3, luma = size_t(w) * h, chroma = luma / 4;
        const size_t moved = (rgb_size + luma + 2 * chroma) / 2;
        std::vector<uint8_t> rgb(rgb_size), y(luma), u(chroma), v(chroma), out(rgb_size), from(moved), to(moved);
        for (auto *plane : {&rgb, &y, &u, &v, &from})
            for (uint8_t &b : *plane)
                b = uint8_t(rng());
        const int reps = std::max(1, int(100'000'000 / rgb_size));
        const auto copy = [&] { std::memcpy(to.data(), from.data(), moved); sink = to[moved / 2]; };

        const auto send_with = [&](decltype(::rgb_to_i420) *f) {
            return [&, f] { f(rgb.data(), w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2); };
        };
        const auto receive_with = [&](decltype(::i420_to_rgb) *f) {
            return [&, f] { f(y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, out.data()); };
        };
        std::vector<Candidate> send = {
            {"libyuv", [&] { libyuv::RAWToI420(rgb.data(), w * 3, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h); },
             {}},
            {"memcpy", copy, {}},
            {"drellum", send_with(rgb_to_i420), {}},
        };
        std::vector<Candidate> receive = {
            {"libyuv", [&] { libyuv::I420ToRAW(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), w * 3, w, h); },
             {}},
            {"memcpy", copy, {}},
            {"drellum", receive_with(i420_to_rgb), {}},
        };
        for (const colour::Path &path : colour::paths())
            if (path.supported()) {
                send.push_back({path.name, send_with(path.rgb_to_i420), {}});
                receive.push_back({path.name, receive_with(path.i420_to_rgb), {}});
            }
        measure("rgb_to_i420", w, h, send, rounds, reps);
        measure("i420_to_rgb", w, h, receive, rounds, reps);
        sink = y[0] ^ u[0] ^ v[0] ^ out[0];
    }
    return 0;
}
